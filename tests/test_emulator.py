"""The emulated CUDA runtime (cxx/emulator) that runs the device code in
tests: thread order, barriers, launch limits, shared memory, runtime errors
and the CUDA failure trap."""
import os
import re
import signal
import subprocess
import sys

import numpy as np
import pytest
import torch  # noqa: F401  (loads the libraries tessavox_emulated links against)

import tessavox_emulated as emulated

DEFAULT_POISON = 0xDEADBEEF
NO_ERROR = (0, "no error")
INVALID_CONFIGURATION = (9, "invalid configuration argument")
LAUNCH_FAILURE = (719, "unspecified launch failure")


@pytest.fixture(autouse=True)
def default_settings():
    yield
    emulated.set_thread_order("forward", 0)
    emulated.set_shared_memory_poison(DEFAULT_POISON)
    emulated.probe_last_error()


def run_python(code):
    """Runs `code` in a fresh interpreter that has imported torch and the emulated module."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run(
        [sys.executable, "-c", "import torch, tessavox_emulated as e\n" + code],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )


def test_thread_orders_give_different_results_to_a_racy_kernel():
    runs = {}
    for order, seed in [("forward", 0), ("backward", 0), ("shuffle", 1), ("shuffle", 1), ("shuffle", 2)]:
        emulated.set_thread_order(order, seed)
        runs.setdefault((order, seed), []).append(emulated.probe_racy_neighbour_sum(64))
    assert runs["forward", 0] == [list(range(1, 65))]
    assert runs["backward", 0] == [[1] + [2] * 63]
    first, again = runs["shuffle", 1]
    assert first == again, "a seed gives one order"
    assert first not in (runs["forward", 0][0], runs["backward", 0][0], runs["shuffle", 2][0])


@pytest.mark.parametrize("order", ["forward", "backward", "shuffle"])
@pytest.mark.parametrize("threads", [2, 129, 1024])
def test_barrier_waits_for_every_thread(order, threads):
    emulated.set_thread_order(order, 5)
    assert emulated.probe_neighbour_exchange(threads, "uniform") == [(t + 1) % threads for t in range(threads)]
    assert emulated.probe_last_error() == NO_ERROR


@pytest.mark.parametrize("use", ["early_exit", "different_lines", "extra_barrier"])
def test_divergent_barrier_fails_the_launch(use, capfd):
    emulated.probe_neighbour_exchange(64, use)
    assert emulated.probe_last_error() == LAUNCH_FAILURE
    assert emulated.probe_last_error() == NO_ERROR
    assert "layer_probes.cpp" in capfd.readouterr().err


@pytest.mark.parametrize(
    "grid, block, shared_bytes",
    [
        ((0, 1, 1), (1, 1, 1), 0),
        ((1, 0, 1), (1, 1, 1), 0),
        ((1, 1, 0), (1, 1, 1), 0),
        ((1, 1, 1), (0, 1, 1), 0),
        ((1, 1, 1), (1, 0, 1), 0),
        ((1, 1, 1), (1, 1, 0), 0),
        ((1, 1, 1), (1025, 1, 1), 0),
        ((1, 1, 1), (1, 1025, 1), 0),
        ((1, 1, 1), (32, 33, 1), 0),
        ((1, 1, 1), (1, 1, 65), 0),
        ((2**31, 1, 1), (1, 1, 1), 0),
        ((1, 65536, 1), (1, 1, 1), 0),
        ((1, 1, 65536), (1, 1, 1), 0),
        ((1, 1, 1), (1, 1, 1), 48 * 1024 + 1),
    ],
)
def test_refused_configuration_runs_nothing(grid, block, shared_bytes):
    assert emulated.probe_launch(grid, block, shared_bytes) == 0
    assert emulated.probe_last_error() == INVALID_CONFIGURATION
    assert emulated.probe_last_error() == NO_ERROR, "cudaGetLastError resets the error"


@pytest.mark.parametrize(
    "grid, block, shared_bytes",
    [
        ((3, 2, 2), (4, 2, 2), 0),
        ((1, 1, 1), (1024, 1, 1), 48 * 1024),
        ((1, 1, 1), (1, 1024, 1), 0),
        ((1, 1, 1), (16, 1, 64), 0),
        ((1, 65535, 1), (1, 1, 1), 0),
        ((1, 1, 65535), (1, 1, 1), 0),
    ],
)
def test_accepted_configuration_runs_every_thread_once(grid, block, shared_bytes):
    assert emulated.probe_launch(grid, block, shared_bytes) == np.prod(grid) * np.prod(block)
    assert emulated.probe_last_error() == NO_ERROR


@pytest.mark.parametrize("pattern", [DEFAULT_POISON, 0x01020304])
def test_each_block_starts_with_poisoned_shared_memory(pattern):
    emulated.set_shared_memory_poison(pattern)
    contents = emulated.probe_shared_contents(blocks=3, shared_bytes=40, words=10)
    assert np.array_equal(np.array(contents, dtype=np.int64) & 0xFFFFFFFF, np.full(30, pattern))


def test_reading_past_shared_memory_faults():
    result = run_python("e.probe_shared_contents(blocks=1, shared_bytes=64, words=17)")
    # Under AddressSanitizer its own handler reports the fault and exits.
    assert result.returncode == -signal.SIGSEGV or "AddressSanitizer: SEGV" in result.stderr


@pytest.mark.parametrize(
    "call, argument, expected",
    [
        (emulated.probe_set_device, -1, NO_ERROR),
        (emulated.probe_set_device, 0, NO_ERROR),
        (emulated.probe_set_device, 1, (101, "invalid device ordinal")),
        (emulated.probe_malloc, 1000, NO_ERROR),
        (emulated.probe_malloc, 2**62, (2, "out of memory")),
    ],
)
def test_runtime_call_errors(call, argument, expected):
    assert call(argument) == expected[0]
    assert emulated.probe_last_error() == expected
    assert emulated.probe_last_error() == NO_ERROR


def test_failure_trap_lets_a_good_launch_pass():
    emulated.probe_launch_then_trap((2, 1, 1), (32, 1, 1), 0)


@pytest.mark.parametrize(
    "code, error, function, source",
    [
        (
            "e.probe_launch_then_trap((1, 1, 1), (0, 1, 1), 0)",
            "invalid configuration argument",
            r"void probe_launch_then_trap\(.*\)",
            "layer_probes.cpp",
        ),
        (
            "e.prescan(torch.ones(10, dtype=torch.int32), device=3)",
            "invalid device ordinal",
            re.escape("void prescan_small(int*, int*, int, int, cudaStream_t)"),
            "pscan.cu",
        ),
        (
            "e.prescan(torch.ones(300, dtype=torch.int32), device=3)",
            "invalid device ordinal",
            re.escape("void prescan_large(int*, int*, int, int, cudaStream_t)"),
            "pscan.cu",
        ),
    ],
    ids=["refused-launch", "prescan_small", "prescan_large"],
)
def test_failure_trap_reports_and_exits(code, error, function, source):
    result = run_python(code)
    assert result.returncode == 1
    assert re.fullmatch(
        f"CUDA kernel failed : {error}\n{function} at L:[0-9]+ in \\S*{re.escape(source)}\n", result.stderr
    ), result.stderr
    assert result.stdout == ""
