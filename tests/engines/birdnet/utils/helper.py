"""Stand-in of ``birdnet.utils.helper``: the suffixes the library reads.

``SF_FORMATS`` is the library's set of readable suffixes (upper case, with
the dot), as in birdnet 1.3.1. The control key ``sf_formats`` replaces it
(a list) or removes it (``null``), read when this module is first imported.
"""

from __future__ import annotations

from .. import _config

_SF_FORMATS_131 = {
    ".AIFC", ".AIFF", ".AU", ".AVR", ".CAF", ".FLAC", ".HTK", ".IRCAM", ".MAT4", ".MAT5", ".MP3", ".MPC2K",
    ".NIST", ".OGG", ".OPUS", ".PAF", ".PVF", ".RAW", ".RF64", ".SD2", ".SDS", ".SVX", ".VOC", ".W64", ".WAV",
    ".WAVEX", ".WVE", ".XI",
}

_cfg = _config.read()
if "sf_formats" not in _cfg:
    SF_FORMATS = set(_SF_FORMATS_131)
elif _cfg["sf_formats"] is not None:
    SF_FORMATS = {str(s) for s in _cfg["sf_formats"]}


def readable_suffixes():
    """The suffixes the input check accepts (the built-in list when removed)."""
    return globals().get("SF_FORMATS", _SF_FORMATS_131)
