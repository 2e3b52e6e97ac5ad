"""Writing inside a study folder without following links: the study tools' one way to
create, replace and append to files, and to make and check folders.

A plan's results folder may itself be a link (results on scratch): the plan resolves it
once. Below it nothing is written through a link: a file is replaced by a temporary in
the same folder, opened without following a final link, then renamed over it (a link at
the name is replaced, its target untouched); an append opens without following a link;
a link or a non-regular file where a file is written is refused. Folders are checked
with check_no_link(). Every refusal is a LinkError (an OSError) whose text names the path.

    write_text(path, text, mode=0o644)   replace path's content at once
    open_append(path)                    a binary file object appending to path
    open_lock(path)                      a descriptor of path for flock, made if missing
    check_no_link(path)                  LinkError if path is a link or not a folder
    check_file(path)                     LinkError if path is a link or not a regular file
    make_folder(path)                    path as a folder, made if missing, never a link
"""
import errno
import os
import secrets
import stat

from analysis import run_files

_NO_FOLLOW = os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK


class LinkError(OSError):
    """A path the study will not write through; str() names it and says why."""

    def __init__(self, path, why):
        super().__init__(errno.EPERM, why, path)
        self.path, self.why = path, why

    def __str__(self):
        return "%s %s" % (self.path, self.why)


def _open(path, flags, mode):
    """A descriptor of the regular file at path, opened without following a final link and
    without blocking on a FIFO; LinkError otherwise."""
    try:
        fd = os.open(path, flags | _NO_FOLLOW, mode)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise LinkError(path, "is a symbolic link; the study writes nothing through links") from None
        if e.errno == errno.ENXIO:  # a FIFO without a reader
            raise LinkError(path, "is not a regular file (a FIFO)") from None
        raise
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise LinkError(path, "is %s" % (run_files.regular_file_problem(path) or "not a regular file"))
        os.set_blocking(fd, True)
        return fd
    except BaseException:
        os.close(fd)
        raise


def write_text(path, text, mode=0o644):
    """Replaces path's content with text (str: UTF-8, or bytes) at once: through a new
    temporary beside it (created, never one that exists, never through a link) renamed
    over path, so a link planted at path is replaced, its target untouched, and a reader
    never sees half a file."""
    folder, name = os.path.split(path)
    while True:
        temporary = os.path.join(folder, ".%s.%s.tmp" % (name, secrets.token_hex(6)))
        try:
            fd = _open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
            break
        except FileExistsError:
            continue
    try:
        os.fchmod(fd, mode)
        data = text.encode() if isinstance(text, str) else text
        while data:
            data = data[os.write(fd, data):]
        os.close(fd)
        fd = None
        os.replace(temporary, path)
    except BaseException:
        if fd is not None:
            os.close(fd)
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def open_append(path):
    """A binary file object appending to path (made if missing)."""
    return os.fdopen(_open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT, 0o644), "a+b")


def open_lock(path):
    """A descriptor of the lock file at path (made if missing) for fcntl.flock."""
    return _open(path, os.O_RDWR | os.O_CREAT, 0o644)


def _check(path, folder):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISLNK(st.st_mode):
        raise LinkError(path, "is a symbolic link; the study writes nothing through links")
    if folder and not stat.S_ISDIR(st.st_mode):
        raise LinkError(path, "is not a folder")
    if not folder and not stat.S_ISREG(st.st_mode):
        raise LinkError(path, "is %s" % (run_files.regular_file_problem(path) or "not a regular file"))


def check_no_link(path):
    """Nothing when path is missing or a real folder; LinkError when it is a link or no folder."""
    _check(path, folder=True)


def check_file(path):
    """Nothing when path is missing or a regular file; LinkError when it is a link or special."""
    _check(path, folder=False)


def make_folder(path):
    check_no_link(path)
    try:
        os.mkdir(path)
    except FileExistsError:
        check_no_link(path)
    return path
