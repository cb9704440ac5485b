#!/usr/bin/env bash
# Installs what building and running the package needs, then the package.
# Sourced by demo.sh and test.sh; safe to run again.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Debian packages to install; those after "--no-recommends" without their
# recommended packages.
apt_need=()
apt_bare=()
bare=0
for pkg in "$@"; do
  if [ "$pkg" = "--no-recommends" ]; then bare=1; continue; fi
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then continue; fi
  if ((bare)); then apt_bare+=("$pkg"); else apt_need+=("$pkg"); fi
done
if ((${#apt_need[@]} + ${#apt_bare[@]})); then
  apt-get update -qq
  if ((${#apt_need[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${apt_need[@]}" >/dev/null
  fi
  if ((${#apt_bare[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${apt_bare[@]}" >/dev/null
  fi
fi

python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  "scikit-build-core>=0.9" "pybind11>=2.12" ninja cmake build psutil numpy pandas pytest pytest-xdist hypothesis
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
