"""Randomised calls of the exact functions of every form, in batches of fixed
seeds (the cases and invariants: fuzz_cases.py). Each batch runs in a child
interpreter: a crash fails its test."""

import pytest

from child import assert_succeeds, run_python
from forms import every_form

CALLS_PER_BATCH = 150


@every_form
@pytest.mark.parametrize("seed", [1, 2], ids=lambda seed: f"seed {seed}")
@pytest.mark.parametrize("operation", ["mcubes", "grid_interp"])
def test_random_calls_keep_the_invariants(form, operation, seed):
    code = f"import fuzz_cases; fuzz_cases.run({operation!r}, {form.name!r}, {seed}, {CALLS_PER_BATCH})"
    assert_succeeds(run_python(code, timeout=300))
