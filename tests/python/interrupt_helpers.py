"""Interrupting an engine call the way Ctrl-C does. A call holds the interpreter lock from start
to end, so no Python thread can act while it runs; a timer signal can: its C handler only marks
the signal, and the Python handler (which raises Stop) runs when the call asks for pending
signals, or only after the call returns when it never asks."""
import contextlib
import signal
import time


class Stop(Exception):
    """Raised by the signal handler: stands in for KeyboardInterrupt."""


@contextlib.contextmanager
def signal_after(delay):
    """Delivers SIGALRM `delay` seconds after entering. Yields a dict that receives "sent" (when
    the signal was due) and "handled" (when the handler ran), both from time.monotonic()."""
    timing = {}

    def handler(signum, frame):
        timing["handled"] = time.monotonic()
        raise Stop()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        timing["sent"] = time.monotonic() + delay
        signal.setitimer(signal.ITIMER_REAL, delay)
        yield timing
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
