#!/usr/bin/python3
"""A FUSE view of a folder that fails where a worn disk or a dropped link fails.

faultfs.py FOLDER MOUNTPOINT [--read-fails-at BYTES | --read-ends-at BYTES] [--fsync-fails]:
stays in the foreground.
--read-fails-at: a read of a file at or past BYTES answers EIO (what comes before reads well).
--read-ends-at: a read of a file at or past BYTES finds its end, although its size says more.
--fsync-fails: every fsync answers EIO, after the data went through.
--fsync-never-answers: an fsync never answers; "fsync PATH" is printed when one starts to wait.
"""
import argparse
import errno
import os
import threading

from passthrough import FUSE, FuseOSError, Passthrough


class Faulty(Passthrough):
    def __init__(self, root, read_stops_at, read_fails, fsync_fails, fsync_hangs=False):
        super().__init__(root)
        self.read_stops_at = read_stops_at
        self.read_fails = read_fails
        self.fsync_fails = fsync_fails
        self.fsync_hangs = fsync_hangs

    def read(self, path, size, offset, fh):
        if self.read_stops_at is not None and offset + size > self.read_stops_at:
            if offset >= self.read_stops_at:
                if self.read_fails:
                    raise FuseOSError(errno.EIO)
                return b""
            size = self.read_stops_at - offset
        return super().read(path, size, offset, fh)

    def fsync(self, path, datasync, fh):
        if self.fsync_hangs:
            print("fsync", path, flush=True)
            threading.Event().wait()
        super().fsync(path, datasync, fh)
        if self.fsync_fails:
            raise FuseOSError(errno.EIO)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("mountpoint")
    stops = parser.add_mutually_exclusive_group()
    stops.add_argument("--read-fails-at", type=int)
    stops.add_argument("--read-ends-at", type=int)
    parser.add_argument("--fsync-fails", action="store_true")
    parser.add_argument("--fsync-never-answers", action="store_true")
    a = parser.parse_args()
    stop = a.read_fails_at if a.read_fails_at is not None else a.read_ends_at
    FUSE(Faulty(a.folder, stop, a.read_fails_at is not None, a.fsync_fails,
                a.fsync_never_answers), a.mountpoint, foreground=True,
         nothreads=True, direct_io=True)
