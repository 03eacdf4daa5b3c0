"""Many calls in a row leave no memory behind, and calls from several Python
threads at once give the results of one thread."""
import os
import threading

import pytest
import torch

import tessavox_emulated
import tessavox_module
from child import assert_succeeds, run_python


def sphere(n):
    axis = torch.arange(n, dtype=torch.float32) - (n - 1) / 2
    z, y, x = torch.meshgrid(axis, axis, axis, indexing="ij")
    return (x * x + y * y + z * z).sqrt() - n / 3


def grid_and_points(channels, n, count, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(channels, n, n, n, generator=g), torch.rand(count, 3, generator=g) * (n + 2) - 1


# Each call creates outputs and intermediates of a megabyte or more, so a call
# that kept any of them would grow the process by hundreds of megabytes. Each
# also makes one refused call, so that the error paths are held to it too.
LEAK_CALLS = {
    "mcubes_cpu": "m.mcubes_cpu(sphere(32), 0.0); refused(m.mcubes_cpu, sphere(4).double(), 0.0)",
    "mcubes_cuda": "e.mcubes_cuda(sphere(16), 0.0); refused(e.mcubes_cuda, sphere(4)[:, 1:], 0.0)",
    "grid_interp_cpu": "m.grid_interp_cpu(vol, points); refused(m.grid_interp_cpu, vol, points.double())",
    "grid_interp_cuda": "e.grid_interp_cuda(vol, points); refused(e.grid_interp_cuda, vol, points.double())",
}
LEAK_CHILD = """
import torch, tessavox_module as m, tessavox_emulated as e
from test_repeated_calls import sphere, grid_and_points

def refused(function, *args):
    try:
        function(*args)
    except RuntimeError:
        return
    raise AssertionError("not refused")

def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * {page}

vol, points = grid_and_points(8, 32, 20000, seed=1)
for _ in range(20):
    {call}
before = resident_bytes()
for _ in range(200):
    {call}
growth = resident_bytes() - before
assert growth < 8 << 20, f"resident size grew by {{growth / 2**20:.1f}} MiB over 200 calls"
"""


@pytest.mark.parametrize("function", LEAK_CALLS)
def test_200_calls_leave_the_resident_size_flat(function):
    code = LEAK_CHILD.format(page=os.sysconf("SC_PAGE_SIZE"), call=LEAK_CALLS[function])
    # AddressSanitizer, when loaded, holds freed memory back for a while.
    options = os.environ.get("ASAN_OPTIONS", "")
    assert_succeeds(run_python(code, timeout=600, ASAN_OPTIONS=options + ":quarantine_size_mb=0"))


def thread_calls():
    vol, points = grid_and_points(3, 9, 500, seed=2)
    return [
        (tessavox_module.mcubes_cpu, (sphere(20), 0.0)),
        (tessavox_module.mcubes_cpu, (torch.rand(7, 8, 9, generator=torch.Generator().manual_seed(3)), 0.5)),
        (tessavox_emulated.mcubes_cuda, (sphere(12), 0.0)),
        (tessavox_module.grid_interp_cpu, (vol, points)),
        (tessavox_emulated.grid_interp_cuda, (vol, points)),
    ]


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
                    if not all(torch.equal(a, b) for a, b in zip(got, expected[i])):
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
