"""The study lock: one writer of a study at a time, held by the kernel (flock) on
.study.lock in the results folder, so a killed holder frees it at once.

run and slurm hold it exclusively for the whole command; report and status shared. A
second exclusive taker stops at once naming the holder (whose pid, host and verb the
file holds); a shared taker that meets a writer reads beside it (a report during a run
reports the curves finished so far). Where the file system cannot lock, one notice and
the command goes on, as latbreak does.
"""
import errno
import fcntl
import os
import socket
import sys

from study import safe_files

NAME = ".study.lock"


class Busy(Exception):
    """Another command holds the study; the message names it."""


class Lock:
    def __init__(self, fd):
        self.fd = fd

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


def _holder(fd):
    try:
        text = os.pread(fd, 200, 0).decode("utf-8", "replace").strip()
    except OSError:
        text = ""
    return "".join(c if c.isprintable() else "?" for c in text) or "a process that did not say which"


def _cannot_lock(path, e):
    print("scripts/study: %s cannot be locked here (%s); going on without the study lock"
          % (path, e.strerror or e), file=sys.stderr)


def take(results, verb, exclusive):
    """The lock of the study in `results` (a folder that exists; for a shared taker, None
    when it does not): Busy when an exclusive taker meets any holder."""
    path = os.path.join(results, NAME)
    if not exclusive and not os.path.isdir(results):
        return Lock(None)
    try:
        fd = safe_files.open_lock(path) if exclusive else _open_shared(path)
    except FileNotFoundError:
        return Lock(None)
    if fd is None:
        return Lock(None)
    try:
        fcntl.flock(fd, (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB)
    except OSError as e:
        if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
            _cannot_lock(path, e)
            return Lock(fd)
        if not exclusive:
            os.close(fd)
            return Lock(None)
        # Held: by a writer, whose words are in the file, or only by readers.
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
            who = "a report or status reading the study"
        except OSError:
            who = _holder(fd)
        os.close(fd)
        raise Busy("%s is in use by %s; wait for it to end (nothing done)" % (results, who))
    if exclusive:
        os.ftruncate(fd, 0)
        os.pwrite(fd, ("scripts/study %s, pid %d on %s\n" % (verb, os.getpid(), socket.gethostname())).encode(), 0)
    return Lock(fd)


def _open_shared(path):
    """A reader's descriptor; None where the file cannot be opened for reading as a regular file."""
    try:
        return safe_files.open_lock(path)
    except PermissionError:  # a results folder this user may only read
        try:
            return os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            return None
