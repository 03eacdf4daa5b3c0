"""Randomised calls of all four functions, the device ones in the emulated
build, in batches of fixed seeds (the cases and invariants: fuzz_cases.py).
Each batch runs in a child interpreter: a crash fails its test."""
import pytest

from child import assert_succeeds, run_python

FUNCTIONS = ["mcubes_cpu", "mcubes_cuda", "grid_interp_cpu", "grid_interp_cuda"]
CALLS_PER_BATCH = 150


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("function", FUNCTIONS)
def test_random_calls_keep_the_invariants(function, seed):
    code = f"import torch, fuzz_cases; fuzz_cases.run({function!r}, {seed}, {CALLS_PER_BATCH})"
    assert_succeeds(run_python(code, timeout=300))
