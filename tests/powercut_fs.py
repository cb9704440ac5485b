"""A pass-through FUSE file system that loses at a power cut what a real
disk may lose: the bytes of every file written since its last sync.

    python3 tests/powercut_fs.py BACKING MOUNTPOINT

Names persist at once: creating, renaming and removing files and folders act
on BACKING right away, the worst case of file systems that journal their
metadata but not the data (ext4 with delayed allocation, NTFS). The data of
a file written or truncated since its last fsync is held in this process's
memory only; fsync (or fdatasync) writes it to BACKING. Reads and sizes see
the held data, as a program sees its own writes before a crash.

A power cut is a SIGKILL of this process: the held data is gone, and BACKING
holds exactly what a disk would hold after the cut (a file created and
renamed but never synced is empty). The test then unmounts the dead mount
and mounts a fresh instance over the same BACKING, so no cached page of the
old mount survives either.

Single-threaded, direct I/O, no attribute caching: used by the tests only.
"""
from __future__ import annotations

import errno
import os
import sys

import mfusepy as fuse


class PowerCutFS(fuse.Operations):
    use_ns = True

    def __init__(self, backing: str):
        self.root = os.path.realpath(backing)
        self.held: dict[int, bytearray] = {}  # inode -> bytes not yet synced

    # -- helpers -------------------------------------------------------------

    def _full(self, path: str) -> str:
        return os.path.join(self.root, path.lstrip("/"))

    def _ino(self, path: str) -> int | None:
        try:
            return os.lstat(self._full(path)).st_ino
        except FileNotFoundError:
            return None

    def _drop(self, path: str) -> None:
        """Forget the held data of the file a name is about to stop naming."""
        try:
            st = os.lstat(self._full(path))
        except FileNotFoundError:
            return
        if st.st_nlink <= 1:
            self.held.pop(st.st_ino, None)

    def _held(self, fh: int) -> bytearray:
        ino = os.fstat(fh).st_ino
        buf = self.held.get(ino)
        if buf is None:
            size = os.fstat(fh).st_size
            buf = bytearray(os.pread(fh, size, 0)) if size else bytearray()
            self.held[ino] = buf
        return buf

    # -- names (durable at once) ---------------------------------------------

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self._full(path))
        except OSError as e:
            raise fuse.FuseOSError(e.errno)
        attrs = {k: getattr(st, k) for k in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
                                              "st_atime", "st_mtime", "st_ctime", "st_ino")}
        attrs.update(st_atime=st.st_atime_ns, st_mtime=st.st_mtime_ns, st_ctime=st.st_ctime_ns)
        if st.st_ino in self.held:
            attrs["st_size"] = len(self.held[st.st_ino])
        return attrs

    def readdir(self, path, fh):
        return [".", "..", *os.listdir(self._full(path))]

    def mkdir(self, path, mode):
        os.mkdir(self._full(path), mode)
        return 0

    def rmdir(self, path):
        os.rmdir(self._full(path))
        return 0

    def unlink(self, path):
        self._drop(path)
        os.unlink(self._full(path))
        return 0

    def rename(self, old, new):
        if self._ino(old) != self._ino(new):
            self._drop(new)
        os.rename(self._full(old), self._full(new))
        return 0

    def chmod(self, path, mode):
        os.chmod(self._full(path), mode)
        return 0

    def chown(self, path, uid, gid):
        os.chown(self._full(path), uid, gid)
        return 0

    def utimens(self, path, times=None):
        os.utime(self._full(path), ns=times) if times else os.utime(self._full(path))
        return 0

    def access(self, path, amode):
        if not os.access(self._full(path), amode):
            raise fuse.FuseOSError(errno.EACCES)
        return 0

    def statfs(self, path):
        sv = os.statvfs(self._full(path))
        return {k: getattr(sv, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree",
                                            "f_files", "f_flag", "f_frsize", "f_namemax")}

    # -- data (held until synced) --------------------------------------------

    def _open(self, path, flags, mode=0o666):
        trunc = flags & os.O_TRUNC
        flags &= ~(os.O_TRUNC | os.O_APPEND | os.O_ACCMODE)
        fh = os.open(self._full(path), flags | os.O_RDWR, mode)
        if trunc:
            self.held[os.fstat(fh).st_ino] = bytearray()
        return fh

    def create(self, path, mode, flags=os.O_WRONLY | os.O_CREAT | os.O_TRUNC):
        # A new file's name is on disk at once, its (empty) data too.
        return self._open(path, flags | os.O_CREAT, mode)

    def open(self, path, flags):
        return self._open(path, flags)

    def read(self, path, size, offset, fh):
        ino = os.fstat(fh).st_ino
        if ino in self.held:
            return bytes(self.held[ino][offset:offset + size])
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        buf = self._held(fh)
        if len(buf) < offset:
            buf.extend(b"\0" * (offset - len(buf)))
        buf[offset:offset + len(data)] = data
        return len(data)

    def truncate(self, path, length, fh=None):
        fd = os.open(self._full(path), os.O_RDWR)
        try:
            buf = self._held(fd)
            del buf[length:]
            buf.extend(b"\0" * (length - len(buf)))
        finally:
            os.close(fd)
        return 0

    def fsync(self, path, datasync, fh):
        ino = os.fstat(fh).st_ino
        buf = self.held.pop(ino, None)
        if buf is not None:
            os.ftruncate(fh, len(buf))
            os.pwrite(fh, bytes(buf), 0)
        return 0

    def fsyncdir(self, path, datasync, fh):
        return 0

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0


def main() -> None:
    backing, mountpoint = sys.argv[1:3]
    fuse.FUSE(PowerCutFS(backing), mountpoint, foreground=True, nothreads=True, direct_io=True,
              attr_timeout=0, entry_timeout=0, negative_timeout=0, fsname="powercut")


if __name__ == "__main__":
    main()
