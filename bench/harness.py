"""What every benchmark here shares: interleaved medians, the peak memory of
one call measured in a fresh process, and the table of ratios.

Contenders run in turn, one call each per round, in an order that rotates
between rounds, so that load from other work on the shared machine falls on
all of them alike. Times are the process's CPU time unless a benchmark asks
for wall time (to compare thread counts). A ratio is a peer's median divided
by the reference's: above 1, the reference is faster (or needs less memory).

No contender inherits another's heap: glibc's malloc raises its mmap
threshold after each large block freed, so that later large blocks may come
from pages the heap already holds, and a call's page faults could depend on
which contender ran before it. Importing this module pins the threshold
(128 KiB, glibc's default, from then on fixed), so every large block is a
fresh mapping whose pages each call maps for itself, and every call ends with
malloc_trim, which hands the heap's free pages back. Elsewhere than glibc
nothing changes.
"""

import ctypes
import ctypes.util
import functools
import statistics
import subprocess
import sys
import time
from pathlib import Path

PEAK_OPTION = "--peak-of"
QUICK_HELP = "tiny sizes and one round, only to see that everything runs"


# mallopt's parameter for the mmap threshold, in glibc's malloc.h.
M_MMAP_THRESHOLD = -3
MMAP_THRESHOLD_BYTES = 128 * 1024


def _glibc():
    """glibc's C library, or None on other systems (musl, macOS)."""
    name = ctypes.util.find_library("c")
    if name is None:
        return None
    library = ctypes.CDLL(name)
    return library if hasattr(library, "mallopt") and hasattr(library, "malloc_trim") else None


_LIBC = _glibc()
if _LIBC is not None:
    _LIBC.mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES)


def reset_heap():
    """Hands the heap's free pages back, so that the next call maps its own."""
    if _LIBC is not None:
        _LIBC.malloc_trim(0)


def interleaved_medians(contenders, rounds, clock=time.process_time):
    """Median seconds of each contender over `rounds` rounds, after one
    warm-up round that pages in the inputs and settles the allocator. What a
    contender returns is released after its clock stops: freeing a large
    result (unmapping its pages, on every CPU the process ran on) is its
    caller's cost, whenever the caller drops it; then the heap is reset
    (reset_heap) for the next contender."""
    names = list(contenders)
    times = {name: [] for name in names}
    for round_index in range(rounds + 1):
        shift = round_index % len(names)
        for name in names[shift:] + names[:shift]:
            start = clock()
            result = contenders[name]()
            elapsed = clock() - start
            del result
            reset_heap()
            if round_index:
                times[name].append(elapsed)
    return {name: statistics.median(t) for name, t in times.items()}


def bound(runners, *inputs):
    """Each runner as a call without arguments, on `inputs`."""
    return {label: functools.partial(run, *inputs) for label, run in runners.items()}


def _status_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def print_peak_of(call):
    """Prints the resident memory, in bytes, that `call()` adds at its peak
    in this process. A benchmark does this when started with PEAK_OPTION."""
    Path("/proc/self/clear_refs").write_text("5")  # restart VmHWM from the current size
    before = _status_kib("VmRSS")
    call()
    print((_status_kib("VmHWM") - before) * 1024)


def peak_memory(script, *arguments):
    """Peak resident memory, in bytes, that one call adds, as `script`
    started again with `arguments` measures it (through print_peak_of): a
    fresh process, so that no earlier call's freed pages hide it. NaN where
    it cannot be measured (no /proc, or the process failed, e.g. killed for
    want of memory on a shared machine)."""
    if not Path("/proc/self/status").exists():
        return float("nan")
    done = subprocess.run([sys.executable, str(script), *map(str, arguments)], capture_output=True, text=True)
    if done.returncode != 0:
        print(
            f"peak memory {' '.join(map(str, arguments))}: the measuring process failed ({done.returncode})",
            file=sys.stderr,
        )
        return float("nan")
    return int(done.stdout.split()[-1])


UNITS = {"s": (1.0, "{:.3f}"), "ms": (1e3, "{:.1f}"), "MiB": (2.0**-20, "{:.1f}")}


class RatioTable:
    """One row per case: the reference's value, then each peer's value and
    its ratio to the reference's. Values are seconds or bytes, printed in
    `unit` ("s", "ms" or "MiB"); a peer missing from a row is left blank."""

    def __init__(self, reference, peers, unit, case_width=24):
        self.reference, self.peers, self.unit, self.case_width = reference, list(peers), unit, case_width
        self.widths = {name: max(len(name), 9) for name in [reference, *self.peers]}

    def print_header(self):
        cells = [f"{self.reference:>{self.widths[self.reference]}}"]
        cells += [f"{name:>{self.widths[name]}} {'ratio':>6}" for name in self.peers]
        print(f"{'(' + self.unit + ')':<{self.case_width}} " + "  ".join(cells), flush=True)

    def print_row(self, case, values):
        scale, form = UNITS[self.unit]
        ours = values[self.reference]
        cells = [f"{form.format(ours * scale):>{self.widths[self.reference]}}"]
        for name in self.peers:
            if name in values:
                cells.append(f"{form.format(values[name] * scale):>{self.widths[name]}} {values[name] / ours:6.2f}")
            else:
                cells.append(" " * (self.widths[name] + 7))
        print(f"{case:<{self.case_width}} " + "  ".join(cells).rstrip(), flush=True)
