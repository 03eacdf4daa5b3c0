"""Progress bars on standard error, shown only when it is a terminal and only
for work that lasts more than a moment."""

import sys
import threading

from tqdm import tqdm

# Work that ends sooner shows no bar at all.
SHOW_AFTER_SECONDS = 1.0


def _bar(description, total, unit):
    return tqdm(
        total=total,
        desc=description,
        unit=unit,
        unit_scale=unit == "B",
        file=sys.stderr,
        disable=not sys.stderr.isatty(),
        delay=SHOW_AFTER_SECONDS,
        leave=False,
        dynamic_ncols=True,
    )


class Progress:
    """A bar for work that reports ``(done, total)`` as it goes.

    Call the object with the counts; the total may change between calls.
    """

    def __init__(self, description: str, unit: str = "it") -> None:
        self._description = description
        self._unit = unit
        self._bar = None

    def __enter__(self) -> "Progress":
        return self

    def __call__(self, done: int, total: int) -> None:
        if self._bar is None:
            self._bar = _bar(self._description, total, self._unit)
        if self._bar.total != total:
            self._bar.total = total
        self._bar.update(done - self._bar.n)

    def __exit__(self, *exc: object) -> None:
        if self._bar is not None:
            self._bar.close()


class Spinner:
    """An indeterminate indicator with the elapsed time, for work that cannot
    say how far it is. It redraws from a background thread, so it keeps
    moving only while the work lets Python threads run."""

    REDRAW_SECONDS = 0.25

    def __init__(self, description: str) -> None:
        self._bar = _bar(description, None, "")
        self._bar.bar_format = "{desc}: {elapsed}"
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._redraw, daemon=True)

    def _redraw(self):
        if self._stop.wait(SHOW_AFTER_SECONDS):
            return
        while not self._stop.wait(self.REDRAW_SECONDS):
            self._bar.refresh()

    def __enter__(self) -> "Spinner":
        if not self._bar.disable:
            self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()
        self._bar.close()
