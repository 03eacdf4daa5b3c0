"""Many calls in a row leave no memory behind, and calls from several Python
threads at once give the results of one thread."""

import os
import threading

import pytest
import torch

from child import assert_succeeds, run_python
from forms import FORMS, HOST_FORMS, over
from volumes import sphere


def grid_and_points(channels, n, count, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(channels, n, n, n, generator=g), torch.rand(count, 3, generator=g) * (n + 2) - 1


# Each call creates outputs and intermediates of a megabyte or more, so a call
# that kept any of them would grow the process by hundreds of megabytes. Each
# also makes refused calls, so that the error paths are held to it too: the
# element type is refused by a check on the device and by the typed access
# on the CPU, the layout by a check on both.
LEAK_CALLS = {
    "mcubes": "form.mcubes(form.place(sphere(n)), 0.0); "
    "refused(form.mcubes, form.place(sphere(4).double()), 0.0); "
    "refused(form.mcubes, form.place(sphere(4)[:, 1:]), 0.0)",
    "grid_interp": "form.grid_interp(form.place(vol), form.place(points)); "
    "refused(form.grid_interp, form.place(vol), form.place(points.double()))",
}
LEAK_CHILD = """
import torch
from forms import FORMS
from test_repeated_calls import grid_and_points
from volumes import sphere

def refused(function, *args):
    try:
        function(*args)
    except RuntimeError:
        return
    raise AssertionError("not refused")

def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * {page}

(form,) = [form for form in FORMS if form.name == {form!r}]
n = 16 if form.runs_device_code else 32  # the emulated device is the slower
vol, points = grid_and_points(8, 32, 20000, seed=1)
for _ in range(20):
    {call}
before = resident_bytes()
for _ in range(200):
    {call}
growth = resident_bytes() - before
assert growth < 8 << 20, f"resident size grew by {{growth / 2**20:.1f}} MiB over 200 calls"
"""


# The resident size is that of host memory.
@over(HOST_FORMS)
@pytest.mark.parametrize("operation", LEAK_CALLS)
def test_200_calls_leave_the_resident_size_flat(form, operation):
    code = LEAK_CHILD.format(page=os.sysconf("SC_PAGE_SIZE"), form=form.name, call=LEAK_CALLS[operation])
    # AddressSanitizer, when loaded, holds freed memory back for a while.
    options = os.environ.get("ASAN_OPTIONS", "")
    assert_succeeds(run_python(code, timeout=600, ASAN_OPTIONS=options + ":quarantine_size_mb=0"))


def thread_calls():
    vol, points = grid_and_points(3, 9, 500, seed=2)
    noise = torch.rand(7, 8, 9, generator=torch.Generator().manual_seed(3))
    calls = []
    for form in FORMS:
        calls += [
            (form.mcubes, (form.place(sphere(20 if form.name == "cpu" else 12)), 0.0)),
            (form.mcubes, (form.place(noise), 0.5)),
            (form.grid_interp, (form.place(vol), form.place(points))),
        ]
    return calls


def flat(result):
    return list(result) if isinstance(result, list) else [result]


def test_four_threads_give_single_thread_results():
    calls = thread_calls()
    expected = [flat(function(*args)) for function, args in calls]
    mismatches, errors = [], []
    start = threading.Barrier(4)

    def worker(index):
        try:
            start.wait()
            for round_ in range(5):
                # Each thread walks the calls from a different place.
                for k in range(len(calls)):
                    i = (k + index + round_) % len(calls)
                    function, args = calls[i]
                    got = flat(function(*args))
                    if not all(torch.equal(a, b) for a, b in zip(got, expected[i], strict=True)):
                        mismatches.append((index, function.__name__))
        except Exception as error:  # reported below, from the main thread
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert not mismatches
