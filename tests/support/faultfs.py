#!/usr/bin/python3
"""A FUSE view of a folder that fails where a worn disk or a dropped link fails.

faultfs.py FOLDER MOUNTPOINT [--read-fails-at BYTES | --read-ends-at BYTES] [--fsync-fails]:
stays in the foreground.
--read-fails-at: a read of a file at or past BYTES answers EIO (what comes before reads well).
--read-ends-at: a read of a file at or past BYTES finds its end, although its size says more.
--fsync-fails: every fsync answers EIO, after the data went through.
"""
import argparse
import errno
import os

from fusepy import FUSE, FuseOSError, Operations


class Faulty(Operations):
    def __init__(self, root, read_stops_at, read_fails, fsync_fails):
        self.root = root
        self.read_stops_at = read_stops_at
        self.read_fails = read_fails
        self.fsync_fails = fsync_fails

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def __call__(self, op, *args):
        try:
            return super().__call__(op, *args)
        except OSError as e:
            raise FuseOSError(e.errno or errno.EIO)

    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path))
        return {key: getattr(st, key) for key in ("st_mode", "st_size", "st_nlink", "st_uid",
                                                  "st_gid", "st_atime", "st_mtime", "st_ctime")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise FuseOSError(errno.EACCES)

    def open(self, path, flags):
        return os.open(self._path(path), flags & ~os.O_CREAT)

    def create(self, path, mode, fi=None):
        return os.open(self._path(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, size, offset, fh):
        if self.read_stops_at is not None and offset + size > self.read_stops_at:
            if offset >= self.read_stops_at:
                if self.read_fails:
                    raise FuseOSError(errno.EIO)
                return b""
            size = self.read_stops_at - offset
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        os.truncate(self._path(path), length)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)
        if self.fsync_fails:
            raise FuseOSError(errno.EIO)

    def release(self, path, fh):
        os.close(fh)

    def unlink(self, path):
        os.unlink(self._path(path))

    def rename(self, old, new):
        os.rename(self._path(old), self._path(new))

    def link(self, target, source):
        os.link(self._path(source), self._path(target))

    def mkdir(self, path, mode):
        os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        os.rmdir(self._path(path))

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._path(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._path(path), times)

    def statfs(self, path):
        st = os.statvfs(self._path(path))
        return {key: getattr(st, key) for key in ("f_bavail", "f_bfree", "f_blocks", "f_bsize",
                                                  "f_favail", "f_ffree", "f_files", "f_flag",
                                                  "f_frsize", "f_namemax")}


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("mountpoint")
    stops = parser.add_mutually_exclusive_group()
    stops.add_argument("--read-fails-at", type=int)
    stops.add_argument("--read-ends-at", type=int)
    parser.add_argument("--fsync-fails", action="store_true")
    a = parser.parse_args()
    stop = a.read_fails_at if a.read_fails_at is not None else a.read_ends_at
    FUSE(Faulty(a.folder, stop, a.read_fails_at is not None, a.fsync_fails), a.mountpoint, foreground=True,
         nothreads=True, direct_io=True)
