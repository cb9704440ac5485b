"""A FUSE pass-through file system of the tests' own that compares names
without regard to letter case, as exFAT, SMB shares and macOS volumes do:
a name is found under any spelling of its letters, a new name keeps the
spelling it was made with, and each spelling gets a file number of its own
(as many such file systems give them), so only the names tell that two
spellings are one file.

    python3 casefold_fs.py BACKING MOUNTPOINT
"""
from __future__ import annotations

import errno
import os
import sys

import mfusepy as fuse


class CaseFoldFS(fuse.Operations):
    use_ns = True  # the times below are in nanoseconds
    def __init__(self, backing: str):
        self.backing = os.path.realpath(backing)

    def _full(self, path: str) -> str:
        """The backing path of `path`, each part matched to an existing name
        of any case (the first in listing order), or kept as given."""
        cur = self.backing
        for part in [p for p in path.split("/") if p]:
            exact = os.path.join(cur, part)
            if not os.path.lexists(exact) and os.path.isdir(cur):
                for name in os.listdir(cur):
                    if name.casefold() == part.casefold():
                        exact = os.path.join(cur, name)
                        break
            cur = exact
        return cur

    def _call(self, fn, *args):
        try:
            return fn(*args)
        except OSError as e:
            raise fuse.FuseOSError(e.errno or errno.EIO)

    def getattr(self, path, fh=None):
        st = self._call(os.lstat, self._full(path))
        attrs = {k: getattr(st, k) for k in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size")}
        attrs.update(st_atime=st.st_atime_ns, st_mtime=st.st_mtime_ns, st_ctime=st.st_ctime_ns)
        return attrs

    def readdir(self, path, fh):
        return [".", "..", *self._call(os.listdir, self._full(path))]

    def mkdir(self, path, mode):
        return self._call(os.mkdir, self._full(path), mode) or 0

    def rmdir(self, path):
        return self._call(os.rmdir, self._full(path)) or 0

    def unlink(self, path):
        return self._call(os.unlink, self._full(path)) or 0

    def rename(self, old, new):
        return self._call(os.rename, self._full(old), self._full(new)) or 0

    def link(self, target, source):
        return self._call(os.link, self._full(source), self._full(target)) or 0

    def chmod(self, path, mode):
        return self._call(os.chmod, self._full(path), mode) or 0

    def chown(self, path, uid, gid):
        return self._call(os.chown, self._full(path), uid, gid) or 0

    def utimens(self, path, times=None):
        full = self._full(path)
        self._call(lambda: os.utime(full, ns=times) if times else os.utime(full))
        return 0

    def access(self, path, amode):
        if not os.access(self._full(path), amode):
            raise fuse.FuseOSError(errno.EACCES)
        return 0

    def statfs(self, path):
        sv = os.statvfs(self._full(path))
        return {k: getattr(sv, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree",
                                            "f_files", "f_flag", "f_frsize", "f_namemax")}

    def create(self, path, mode, fi=None):
        return self._call(os.open, self._full(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)

    def open(self, path, flags):
        return self._call(os.open, self._full(path), flags & ~(os.O_CREAT | os.O_EXCL))

    def read(self, path, size, offset, fh):
        return self._call(os.pread, fh, size, offset)

    def write(self, path, data, offset, fh):
        return self._call(os.pwrite, fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            return self._call(os.ftruncate, fh, length) or 0
        return self._call(os.truncate, self._full(path), length) or 0

    def fsync(self, path, datasync, fh):
        return self._call(os.fsync, fh) or 0

    def fsyncdir(self, path, datasync, fh):
        return 0

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0


def main() -> None:
    backing, mountpoint = sys.argv[1:3]
    fuse.FUSE(CaseFoldFS(backing), mountpoint, foreground=True, nothreads=True, attr_timeout=0,
              entry_timeout=0, negative_timeout=0, fsname="casefold")


if __name__ == "__main__":
    main()
