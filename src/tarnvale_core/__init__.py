"""Native runners for the BirdNET classifiers (modules ``bn3`` and ``bn24``)."""
# The version is written into the package when it is built, so that importing
# a runner reads no distribution metadata (that alone cost the launcher more
# than the rest of its start-up).
try:
    from ._version import __version__
except ImportError:  # a source tree that was never built
    __version__ = "0+unknown"
