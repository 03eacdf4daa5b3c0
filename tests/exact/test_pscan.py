"""The device exclusive scan (cxx/pscan.cu) in the emulated build, against
numpy's cumulative sum with 32-bit wrap-around, on arrays in guarded memory."""

import numpy as np
import pytest
import torch

import tessavox_emulated as emulated

GUARD = 16
DEFAULT_POISON = 0xDEADBEEF

# Single block (up to 255), whole blocks, a remainder of 1, 256 block sums
# (one block scans them), 257 block sums (split again), a million (a second
# level with its own remainder), and a few sizes drawn at random.
SIZES = [1, 2, 3, 255, 256, 257, 65536, 256 * 257, 1_000_000] + [
    int(n) for n in np.random.default_rng(4).integers(258, 300_000, size=3)
]

# Arrays end exactly at an inaccessible page ("end") or start right after one
# ("start"), so that reads and writes past either end are reported.
SETTINGS = [
    (order, seed, poison, placement)
    for order, seed in [("forward", 0), ("backward", 0), ("shuffle", 11)]
    for poison, placement in [(DEFAULT_POISON, "end"), (0x00000000, "start")]
]


def exclusive_scan(values):
    inclusive = np.cumsum(values.view(np.uint32), dtype=np.uint32)
    return np.concatenate([[0], inclusive[:-1]]).astype(np.uint32).view(np.int32)


def scan_with_guards(values, rng, guard_size=GUARD):
    """Scans `values` between guard zones of `guard_size` random numbers; checks
    that the guards and the input survive and returns the scan."""
    guard = rng.integers(-(2**31), 2**31, size=guard_size, dtype=np.int32)
    padded = emulated.guarded_copy(torch.from_numpy(np.concatenate([guard, values, guard[::-1]])))
    before = padded.clone()
    out = emulated.prescan(padded, guard=guard_size)
    assert torch.equal(padded, before), "input changed"
    assert torch.equal(out[:guard_size], padded[:guard_size]), "written before the output"
    assert torch.equal(out[len(out) - guard_size :], padded[len(out) - guard_size :]), "written after the output"
    return out[guard_size : len(out) - guard_size].numpy()


@pytest.fixture(params=SETTINGS, ids=lambda s: f"{s[0]} order, poison {s[2]:#010x}, guard page at the {s[3]}")
def emulator_setting(request):
    order, seed, poison, placement = request.param
    emulated.set_thread_order(order, seed)
    emulated.set_shared_memory_poison(poison)
    emulated.set_guard_placement(placement)
    yield
    emulated.set_thread_order("forward", 0)
    emulated.set_shared_memory_poison(DEFAULT_POISON)
    emulated.set_guard_placement("end")


@pytest.mark.parametrize("n", SIZES, ids=lambda n: f"{n} values")
def test_scan_of_random_values_matches_numpy(n, emulator_setting):
    # Without guard zones the arrays end at the inaccessible pages themselves.
    rng = np.random.default_rng(n)
    values = rng.integers(-(2**31), 2**31, size=n, dtype=np.int32)
    np.testing.assert_array_equal(scan_with_guards(values, rng, guard_size=0), exclusive_scan(values))


@pytest.mark.parametrize(
    "fill, n, expected",
    [
        (0, 70_000, lambda n: np.zeros(n, np.int32)),
        (1, 1_000_000, lambda n: np.arange(n, dtype=np.int32)),
    ],
    ids=["zeros", "ones"],
)
def test_scan_of_constant_values(fill, n, expected):
    values = np.full(n, fill, dtype=np.int32)
    np.testing.assert_array_equal(scan_with_guards(values, np.random.default_rng(0)), expected(n))


def test_empty_scan_launches_nothing():
    values = emulated.guarded_copy(torch.arange(8, dtype=torch.int32))
    assert torch.equal(emulated.prescan(values, guard=4), values)
    assert emulated.probe_last_error() == (0, "no error")
