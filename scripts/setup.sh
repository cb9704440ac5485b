#!/usr/bin/env bash
# Installs what building and running the package needs, then the package.
# Sourced by demo.sh and test.sh; safe to run again.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

apt_need=()
for pkg in "$@"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || apt_need+=("$pkg")
done
if ((${#apt_need[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${apt_need[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  "scikit-build-core>=0.9" "pybind11>=2.12" ninja cmake build psutil numpy pandas pytest pytest-xdist hypothesis
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
