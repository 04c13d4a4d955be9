#!/usr/bin/python3
"""A read-only FUSE mount of one folder whose first read of each file waits.

slowfs.py SOURCE MOUNTPOINT SECONDS: stays in the foreground; prints "read PATH" when a read
starts, so a test knows that a reader is waiting on the mount.
"""
import sys
import threading
import time

from passthrough import FUSE, ReadOnly


class Slow(ReadOnly):
    def __init__(self, root, seconds):
        super().__init__(root)
        self.seconds = seconds
        self.waited = set()
        self.lock = threading.Lock()

    def read(self, path, size, offset, fh):
        with self.lock:
            first = path not in self.waited
            self.waited.add(path)
        if first:
            print("read", path, flush=True)
            time.sleep(self.seconds)
        return super().read(path, size, offset, fh)


if __name__ == "__main__":
    FUSE(Slow(sys.argv[1], float(sys.argv[3])), sys.argv[2], foreground=True, ro=True,
         direct_io=True)
