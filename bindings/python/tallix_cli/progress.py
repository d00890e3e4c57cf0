"""The progress bar on standard error: bytes of the input files read against their total."""
from __future__ import annotations

import os
import time

WIDTH = 30
# Seconds of work before the bar appears (``--progress=auto``); TALLIX_PROGRESS_DELAY
# changes it.
DEFAULT_DELAY = 1.0
REDRAW = 0.1


def human(n):
    for unit in ("B", "kB", "MB", "GB", "TB"):
        if n < 1000 or unit == "TB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1000
    return f"{n:.1f} TB"


class Progress:
    """Shown when ``mode`` is "always", or "auto" with ``stream`` a terminal and
    the work running longer than the delay; never with "never"."""

    def __init__(self, total, mode, stream):
        self.total = total
        self.stream = stream
        self.done = 0
        self.start = time.monotonic()
        self.last = None
        if mode == "always":
            self.enabled, self.delay = True, 0.0
        elif mode == "never":
            self.enabled, self.delay = False, 0.0
        else:
            try:
                tty = stream.isatty()
            except (AttributeError, ValueError):
                tty = False
            self.enabled = tty
            try:
                self.delay = float(os.environ.get("TALLIX_PROGRESS_DELAY", DEFAULT_DELAY))
            except ValueError:
                self.delay = DEFAULT_DELAY
        self.shown = False

    def advance_to(self, done):
        self.done = done
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.start < self.delay:
            return
        if self.last is not None and now - self.last < REDRAW and done < self.total:
            return
        self.last = now
        self._draw()

    def _draw(self):
        frac = min(1.0, self.done / self.total) if self.total else 1.0
        filled = int(frac * WIDTH)
        bar = "#" * filled + "-" * (WIDTH - filled)
        line = f"\r[{bar}] {frac * 100:5.1f}%  {human(self.done)} / {human(self.total)}"
        self.stream.write(line)
        self.stream.flush()
        self.shown = True

    def close(self):
        """Ends the bar's line, so that what follows starts on a line of its own."""
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()
            self.shown = False
