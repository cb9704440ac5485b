"""Native runners for the BirdNET classifiers (modules ``bn3`` and ``bn24``)."""
from importlib.metadata import PackageNotFoundError as _NotInstalled, version as _version

try:
    __version__: str = _version("tarnvale_core")
except _NotInstalled:  # a developer build that was never installed
    __version__ = "0+unknown"
