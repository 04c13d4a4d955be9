#!/usr/bin/python3
"""A read-only FUSE mount of one folder that stops answering.

deadfs.py SOURCE MOUNTPOINT open|read|once: stays in the foreground. With "open", an open()
of a file never answers; with "read", the file opens and a read past its first 4 KiB never
answers; with "once", a file's first open is answered in full and any later open never is. Prints "open PATH" or "read PATH" when a caller starts to wait, so that a test knows
that someone waits on the mount. Unmounting or killing it ends the waits with an error.
"""
import errno
import os
import sys
import threading

from passthrough import FUSE, FuseOSError, ReadOnly

ANSWERED = 4096


class Dead(ReadOnly):
    def __init__(self, root, mode):
        super().__init__(root)
        self.mode = mode
        self.never = threading.Event()
        self.opened = set()
        self.lock = threading.Lock()

    def _wait(self, what, path):
        print(what, path, flush=True)
        self.never.wait()
        raise FuseOSError(errno.EIO)

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        with self.lock:
            again = path in self.opened
            self.opened.add(path)
        if self.mode == "open" or (self.mode == "once" and again):
            self._wait("open", path)
        return super().open(path, flags)

    def read(self, path, size, offset, fh):
        if self.mode == "read" and offset + size > ANSWERED:
            self._wait("read", path)
        return super().read(path, size, offset, fh)

    def flush(self, path, fh):
        if self.mode == "close":
            self._wait("flush", path)
        return 0


if __name__ == "__main__":
    FUSE(Dead(sys.argv[1], sys.argv[3]), sys.argv[2], foreground=True, ro=True, direct_io=True)
