"""A read-only FUSE view of a folder in which a recording changes while it is
being analysed, as one still being copied in does: every file whose name
holds "growing" shows a later modification time once it has been read.

    python3 changing_fs.py SOURCE MOUNTPOINT

runs in the foreground until unmounted (fusermount3 -u MOUNTPOINT).
"""
from __future__ import annotations

import errno
import os
import sys
import threading

import mfusepy as fuse


class ChangingView(fuse.Operations):
    use_ns = True

    def __init__(self, root: str):
        self.root = root
        self.read_once: set[str] = set()
        self.guard = threading.Lock()

    def _real(self, path: str) -> str:
        return os.path.join(self.root, path.lstrip("/"))

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self._real(path))
        except OSError as e:
            raise fuse.FuseOSError(e.errno) from None
        attrs = {k: getattr(st, k) for k in ("st_mode", "st_nlink", "st_size", "st_uid", "st_gid")}
        attrs.update(st_atime=st.st_atime_ns, st_mtime=st.st_mtime_ns, st_ctime=st.st_ctime_ns)
        with self.guard:
            if path in self.read_once:
                attrs["st_mtime"] += 60 * 10**9
        return attrs

    def readdir(self, path, fh):
        return [".", "..", *os.listdir(self._real(path))]

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise fuse.FuseOSError(errno.EROFS)
        return os.open(self._real(path), os.O_RDONLY)

    def read(self, path, size, offset, fh):
        if "growing" in os.path.basename(path):
            with self.guard:
                self.read_once.add(path)
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0


if __name__ == "__main__":
    src, mnt = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    fuse.FUSE(ChangingView(src), mnt, foreground=True, ro=True, attr_timeout=0, entry_timeout=0,
              direct_io=True)
