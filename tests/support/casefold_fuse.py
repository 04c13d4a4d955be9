#!/usr/bin/python3
"""A case-insensitive view of a folder as a FUSE mount, as ciopfs or a Windows share give:
a name matches the folder's entry of any case. The high-level FUSE library numbers the nodes
by name, so Song.mp2 and song.mp2 report inodes of their own although they are one file.
Usage: casefold_fuse.py FOLDER MOUNTPOINT (runs in the foreground)."""
import os
import sys

from passthrough import FUSE, Passthrough


class CaseFold(Passthrough):
    def real(self, path):
        current = self.root
        for part in [p for p in path.split('/') if p]:
            candidate = os.path.join(current, part)
            if not os.path.lexists(candidate) and os.path.isdir(current):
                for entry in os.listdir(current):
                    if entry.lower() == part.lower():
                        candidate = os.path.join(current, entry)
                        break
            current = candidate
        return current


if __name__ == '__main__':
    FUSE(CaseFold(sys.argv[1]), sys.argv[2], foreground=True, nothreads=True)
