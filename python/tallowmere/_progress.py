"""Progress on long work, when asked: the named phases of a call (read,
aggregate, solve, write) and a bar over items (the replicates). Nothing is
shown before a call has run for DELAY seconds, so quick calls stay quiet.
With tqdm installed (`pip install 'tallowmere[progress]'`) the phases and
bars are tqdm's on standard error; without it, one plain line per phase."""

from __future__ import annotations

import sys
import threading
import time
from contextlib import contextmanager
from typing import Any, Iterator

DELAY = 2.0  # seconds before anything is shown


def _tqdm():
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return None
    return tqdm


class Progress:
    """The progress of one call; `enabled` False shows nothing at all. The
    current phase is shown once the call has run for DELAY seconds (a timer
    reveals it even in the middle of a long phase), and every phase after."""

    def __init__(self, enabled: bool, what: str = "tallowmere", stream: Any = None):
        self.enabled = bool(enabled)
        self.what = what
        self.stream = stream if stream is not None else sys.stderr
        self.start = time.monotonic()
        self._tqdm = _tqdm() if self.enabled else None
        self._bar = None
        self._phase: "str | None" = None
        self._revealed = False
        self._lock = threading.Lock()
        self._timer: "threading.Timer | None" = None

    def _late(self) -> bool:
        return time.monotonic() - self.start >= DELAY

    def step(self, name: str) -> None:
        """The call's work from here on is the phase `name` (the one before ends)."""
        if not self.enabled:
            return
        with self._lock:
            self._phase = name
            if self._revealed:
                self._show()
                return
        if self._late():
            self._reveal()
        elif self._timer is None:
            self._timer = threading.Timer(DELAY - (time.monotonic() - self.start), self._reveal)
            self._timer.daemon = True
            self._timer.start()

    def _reveal(self) -> None:
        with self._lock:
            if self._revealed or self._phase is None:
                return
            self._revealed = True
            self._show()

    def _show(self) -> None:
        desc = f"{self.what}: {self._phase}"
        if self._tqdm is not None:
            if self._bar is None:
                self._bar = self._tqdm(total=None, desc=desc, bar_format="{desc} {elapsed}", file=self.stream,
                                       leave=False, initial=0)
            else:
                self._bar.set_description_str(desc)
            return
        elapsed = time.monotonic() - self.start
        print(f"{desc} ({elapsed:.1f} s)", file=self.stream, flush=True)

    @contextmanager
    def items(self, total: int, name: str) -> Iterator[Any]:
        """A bar over `total` items; the context gives a function to call
        once per item finished."""
        if not self.enabled or total <= 0:
            yield lambda: None
            return
        if self._tqdm is not None:
            bar = self._tqdm(total=total, desc=f"{self.what}: {name}", file=self.stream, leave=False,
                             delay=max(0.0, DELAY - (time.monotonic() - self.start)))
            try:
                yield bar.update
            finally:
                bar.close()
            return
        done = [0]
        step = max(1, total // 10)

        def tick():
            done[0] += 1
            if (done[0] % step == 0 or done[0] == total) and self._late():
                print(f"{self.what}: {name} {done[0]} of {total}", file=self.stream, flush=True)

        yield tick

    def close(self) -> None:
        """Ends the display (and the timer of one not yet shown)."""
        if self._timer is not None:
            self._timer.cancel()
        with self._lock:
            self._revealed = True  # nothing more is shown
            self._phase = None
            if self._bar is not None:
                self._bar.close()
                self._bar = None


def progress_of(progress: Any, what: str) -> Progress:
    """The Progress of a call's progress= argument (True, False or None: off)."""
    if progress is not None and not isinstance(progress, bool):
        from ._errors import CalibrationInputError

        raise CalibrationInputError(f"progress must be True or False, not {progress!r}")
    return Progress(bool(progress), what)
