"""A read-only view of a folder whose file opens each take a while, as on a
slow network share: `python3 slowfs.py SOURCE MOUNTPOINT SECONDS` (runs in
the foreground until unmounted)."""
from __future__ import annotations

import errno
import os
import sys
import time

import mfusepy


class SlowView(mfusepy.Operations):
    def __init__(self, root: str, delay: float):
        self.root = root
        self.delay = delay

    def _full(self, path: str) -> str:
        return os.path.join(self.root, path.lstrip("/"))

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self._full(path))
        except OSError as e:
            raise mfusepy.FuseOSError(e.errno)
        return {k: getattr(st, k) for k in ("st_mode", "st_nlink", "st_size", "st_uid", "st_gid",
                                             "st_atime", "st_mtime", "st_ctime")}

    def readdir(self, path, fh):
        return [".", "..", *os.listdir(self._full(path))]

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise mfusepy.FuseOSError(errno.EROFS)
        time.sleep(self.delay)
        return os.open(self._full(path), os.O_RDONLY)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0


if __name__ == "__main__":
    source, mountpoint, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
    mfusepy.FUSE(SlowView(source, delay), mountpoint, foreground=True, ro=True, nothreads=True)
