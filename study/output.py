"""The study tools' standard streams, which a reader may close early (`| head -1`): what is
written after that is dropped and the command goes on to its end, with no traceback."""
import contextlib
import errno
import os
import sys


class Output:
    """Standard output that a reader may close early (`| head -1`): the rest is dropped,
    the command goes on to its end."""

    def __init__(self, stream):
        self.stream = stream
        self.closed = False

    def write(self, text):
        if self.closed:
            return
        try:
            self.stream.write(text)
            self.stream.flush()
        except BrokenPipeError:
            self._drop()
        except OSError as e:
            if e.errno != errno.EPIPE:
                raise
            self._drop()

    def _drop(self):
        self.closed = True
        # Python's own flush at exit would fail again on the closed pipe.
        with contextlib.suppress(AttributeError, OSError, ValueError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, self.stream.fileno())
            os.close(devnull)

    def flush(self):
        pass

    def line(self, text):
        self.write(text + "\n")

    @staticmethod
    def note(text):
        print(text, file=sys.stderr, flush=True)
