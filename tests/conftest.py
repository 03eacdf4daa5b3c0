"""Settings of every test: fresh tensors are poisoned, and whatever the
emulated device's checks report during a test fails it."""

import pytest
import torch

import tessavox_emulated

# torch.empty, and at::empty in native code, fill new tensors with NaN or the
# largest integer, so a kernel that reads an intermediate it never wrote gives
# a wrong result instead of what the allocator happened to leave there.
torch.use_deterministic_algorithms(True)
torch.utils.deterministic.fill_uninitialized_memory = True


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    """Fails a test on any memcheck, racecheck or initcheck report of the
    emulated device, naming the kernel, block and threads."""
    tessavox_emulated.take_reports()
    try:
        return (yield)
    finally:
        reports = tessavox_emulated.take_reports()
        if reports:
            pytest.fail("the emulated device reported:\n" + "\n".join(reports), pytrace=False)
