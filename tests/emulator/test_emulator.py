"""The emulated CUDA runtime (cxx/emulator) that runs the device code in
tests: thread and block order, barriers, launch limits, shared memory, its
memcheck, racecheck and initcheck, streams, runtime errors and the CUDA
failure trap."""

import re

import numpy as np
import pytest
import torch

import tessavox_emulated as emulated

from child import run_python

DEFAULT_POISON = 0xDEADBEEF
NO_ERROR = (0, "no error")
INVALID_CONFIGURATION = (9, "invalid configuration argument")
LAUNCH_FAILURE = (719, "unspecified launch failure")


@pytest.fixture(autouse=True)
def default_settings():
    yield
    emulated.set_thread_order("forward", 0)
    emulated.set_shared_memory_poison(DEFAULT_POISON)
    emulated.set_shared_memory_checks(True)
    emulated.set_guard_placement("end")
    emulated.set_current_stream(0)
    emulated.record_launches(False)
    emulated.probe_last_error()


def run_with_emulated(code):
    """Runs `code` in a fresh interpreter that has imported torch and the
    emulated module as `e`."""
    return run_python("import torch, tessavox_emulated as e\n" + code)


# Kernels whose result depends on the order in which the threads of a block
# (no barrier between a read and a neighbour's write), or the blocks of a
# launch (block b reads what block b - 1 wrote), run.
ORDER_DEPENDENT = {
    "threads": (emulated.probe_racy_neighbour_sum, [1] + [2] * 63),
    "blocks": (emulated.probe_chained_blocks, [1] * 64),
}


@pytest.mark.parametrize("probe, backward", ORDER_DEPENDENT.values(), ids=ORDER_DEPENDENT.keys())
def test_orders_give_different_results_to_an_order_dependent_kernel(probe, backward):
    runs = {}
    for order, seed in [("forward", 0), ("backward", 0), ("shuffle", 1), ("shuffle", 1), ("shuffle", 2)]:
        emulated.set_thread_order(order, seed)
        runs.setdefault((order, seed), []).append(probe(64))
    assert runs["forward", 0] == [list(range(1, 65))]
    assert runs["backward", 0] == [backward]
    first, again = runs["shuffle", 1]
    assert first == again, "a seed gives one order"
    assert first not in (runs["forward", 0][0], runs["backward", 0][0], runs["shuffle", 2][0])


@pytest.mark.parametrize("order", ["forward", "backward", "shuffle"])
@pytest.mark.parametrize("threads", [2, 129, 1024], ids=lambda n: f"{n} threads")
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


REFUSED_CONFIGURATIONS = {
    "no blocks along x": ((0, 1, 1), (1, 1, 1), 0),
    "no blocks along y": ((1, 0, 1), (1, 1, 1), 0),
    "no blocks along z": ((1, 1, 0), (1, 1, 1), 0),
    "no threads along x": ((1, 1, 1), (0, 1, 1), 0),
    "no threads along y": ((1, 1, 1), (1, 0, 1), 0),
    "no threads along z": ((1, 1, 1), (1, 1, 0), 0),
    "1025 threads along x": ((1, 1, 1), (1025, 1, 1), 0),
    "1025 threads along y": ((1, 1, 1), (1, 1025, 1), 0),
    "1056 threads in a block": ((1, 1, 1), (32, 33, 1), 0),
    "65 threads along z": ((1, 1, 1), (1, 1, 65), 0),
    "2^31 blocks along x": ((2**31, 1, 1), (1, 1, 1), 0),
    "65536 blocks along y": ((1, 65536, 1), (1, 1, 1), 0),
    "65536 blocks along z": ((1, 1, 65536), (1, 1, 1), 0),
    "a byte more shared memory than 48 KiB": ((1, 1, 1), (1, 1, 1), 48 * 1024 + 1),
}


@pytest.mark.parametrize(
    "grid, block, shared_bytes", REFUSED_CONFIGURATIONS.values(), ids=REFUSED_CONFIGURATIONS.keys()
)
def test_refused_configuration_runs_nothing(grid, block, shared_bytes):
    assert emulated.probe_launch(grid, block, shared_bytes) == 0
    assert emulated.probe_last_error() == INVALID_CONFIGURATION
    assert emulated.probe_last_error() == NO_ERROR, "cudaGetLastError resets the error"


ACCEPTED_CONFIGURATIONS = {
    "blocks and threads along every axis": ((3, 2, 2), (4, 2, 2), 0),
    "1024 threads and 48 KiB of shared memory": ((1, 1, 1), (1024, 1, 1), 48 * 1024),
    "1024 threads along y": ((1, 1, 1), (1, 1024, 1), 0),
    "64 threads along z": ((1, 1, 1), (16, 1, 64), 0),
    "65535 blocks along y": ((1, 65535, 1), (1, 1, 1), 0),
    "65535 blocks along z": ((1, 1, 65535), (1, 1, 1), 0),
}


@pytest.mark.parametrize(
    "grid, block, shared_bytes", ACCEPTED_CONFIGURATIONS.values(), ids=ACCEPTED_CONFIGURATIONS.keys()
)
def test_accepted_configuration_runs_every_thread_once(grid, block, shared_bytes):
    assert emulated.probe_launch(grid, block, shared_bytes) == np.prod(grid) * np.prod(block)
    assert emulated.probe_last_error() == NO_ERROR


@pytest.mark.parametrize("pattern", [DEFAULT_POISON, 0x01020304], ids=lambda pattern: f"poison {pattern:#010x}")
def test_each_block_starts_with_poisoned_shared_memory(pattern):
    # The probe reads what no thread wrote, which initcheck would report.
    emulated.set_shared_memory_checks(False)
    emulated.set_shared_memory_poison(pattern)
    contents = emulated.probe_shared_contents(blocks=3, shared_bytes=40, words=10)
    assert np.array_equal(np.array(contents, dtype=np.int64) & 0xFFFFFFFF, np.full(30, pattern))


# Out-of-bounds accesses of one thread, as (placement, index, write): just
# past either end and far from it. The probes run in one child process: if
# the emulator failed to take a fault, only the child would die.
OUT_OF_BOUNDS = [
    (placement, index, write)
    for placement, index in [("end", 10), ("end", 1000), ("start", -1), ("start", -1000)]
    for write in [False, True]
]
FAULT_REPORT = (
    "memcheck: kernel out_of_bounds_kernel, block (0, 0, 0), thread (0, 0, 0): invalid {} at byte {} "
    "of a guarded allocation of 40 bytes at "
)


def test_access_past_guarded_memory_is_reported():
    result = run_with_emulated(
        f"for placement, index, write in {OUT_OF_BOUNDS!r}:\n"
        "    e.set_guard_placement(placement)\n"
        "    values = e.guarded_copy(torch.arange(10, dtype=torch.float32))\n"
        "    e.probe_out_of_bounds(values, index, write)\n"
        "    print(e.take_reports(), e.probe_last_error(), values.tolist() == list(range(10)))\n"
        "    e.probe_out_of_bounds(values, 9, True)\n"
        "    print(e.take_reports(), values[9].item())"
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    for (placement, index, write), fault, next_launch in zip(OUT_OF_BOUNDS, lines[::2], lines[1::2], strict=True):
        reports, after = fault.rsplit("] ", 1)
        expected = FAULT_REPORT.format("write" if write else "read", 4 * index)
        assert re.fullmatch(re.escape(f"['{expected}") + "0x[0-9a-f]+'", reports), (placement, index, reports)
        assert after == "(0, 'no error') True", "the launch ends at the fault, and the process goes on"
        assert next_launch == "[] 1.0"
    assert FAULT_REPORT.format("read", 40) in result.stderr


def test_guarded_memory_is_flush_with_the_page_on_its_side():
    emulated.set_guard_placement("end")
    ends = emulated.guarded_copy(torch.zeros(10))
    emulated.set_guard_placement("start")
    starts = emulated.guarded_copy(torch.zeros(10))
    assert (ends.data_ptr() + 40) % 4096 == 0 and starts.data_ptr() % 4096 == 0


def ends_at_a_page(t):
    return (t.data_ptr() + t.numel() * t.element_size()) % 4096 == 0


def test_entry_outputs_are_guarded():
    verts, faces = emulated.mcubes_cuda(torch.rand(5, 6, 7), 0.5)
    samples = emulated.grid_interp_cuda(torch.rand(2, 3, 4, 5), torch.rand(7, 3))
    scan = emulated.prescan(torch.ones(300, dtype=torch.int32))
    assert all(ends_at_a_page(t) for t in [verts, faces, samples, scan])
    assert not all(ends_at_a_page(torch.rand(1000)) for _ in range(3)), "only the entries' allocations are guarded"


def test_reading_past_shared_memory_is_reported():
    result = run_with_emulated(
        "e.set_shared_memory_checks(False)\n"
        "e.probe_shared_contents(blocks=1, shared_bytes=64, words=17)\n"
        "print(e.take_reports())"
    )
    assert result.returncode == 0, result.stderr
    assert (
        "memcheck: kernel shared_contents_kernel, block (0, 0, 0), thread (0, 0, 0): invalid read at byte 64 "
        "of 64 bytes of dynamic shared memory" in result.stdout
    )


HAZARD = "kernel shared_hazard_kernel, block (0, 0, 0), thread ({}, 0, 0) {} shared byte {}, which {}"
SHARED_HAZARDS = {
    # Whichever of the two threads runs second is reported, naming the other.
    "read_after_write": (
        "racecheck",
        [(1, "reads", 0, "thread (0, 0, 0) wrote"), (0, "writes", 0, "thread (1, 0, 0) read")],
    ),
    "write_after_read": (
        "racecheck",
        [(1, "writes", 0, "thread (0, 0, 0) read"), (0, "reads", 0, "thread (1, 0, 0) wrote")],
    ),
    "write_after_write": (
        "racecheck",
        [(1, "writes", 0, "thread (0, 0, 0) wrote"), (0, "writes", 0, "thread (1, 0, 0) wrote")],
    ),
    "unwritten_read": ("initcheck", [(1, "reads", 4, "no thread of the block has written")] * 2),
    "barrier_between": (None, []),
}


@pytest.mark.parametrize("order", ["forward", "backward"])
@pytest.mark.parametrize("use", SHARED_HAZARDS)
def test_shared_memory_hazards_are_reported_in_either_order(use, order):
    check, reports = SHARED_HAZARDS[use]
    emulated.set_thread_order(order, 0)
    emulated.probe_shared_hazard(use)
    expected = [] if check is None else [f"{check}: " + HAZARD.format(*reports[order == "backward"])]
    if check == "racecheck":
        expected[0] += " since the last barrier"
    assert emulated.take_reports() == expected
    assert emulated.probe_last_error() == NO_ERROR


def test_shared_memory_checks_can_be_switched_off():
    emulated.set_shared_memory_checks(False)
    for use in ["read_after_write", "write_after_write", "unwritten_read"]:
        emulated.probe_shared_hazard(use)
    assert emulated.take_reports() == []


def grid_interp_inputs():
    """(grad_output, vol, points) of 7 points in one grid of 2 channels, as the
    library's grid interpolation operators take them."""
    return (
        emulated.guarded_copy(torch.rand(1, 7, 2)),
        emulated.guarded_copy(torch.rand(1, 2, 3, 4, 5)),
        emulated.guarded_copy(torch.rand(1, 7, 3) * 3),
    )


ENTRIES = {
    "mcubes_cuda": (
        lambda: emulated.mcubes_cuda(emulated.guarded_copy(torch.rand(20, 18, 17)), 0.5),
        {"mcubes_cuda_kernel", "prescan_large_kernel", "prescan_small_kernel", "add", "compaction"},
    ),
    "grid_interp_cuda": (
        lambda: emulated.grid_interp_cuda(emulated.guarded_copy(torch.rand(2, 3, 4, 5)), torch.rand(7, 3)),
        {"grid_interp_cuda_kernel"},
    ),
    "prescan": (
        lambda: emulated.prescan(emulated.guarded_copy(torch.ones(65536 + 3, dtype=torch.int32))),
        {"prescan_large_kernel", "prescan_small_kernel", "add"},
    ),
    "library marching_cubes": (
        lambda: emulated.marching_cubes(emulated.guarded_copy(torch.rand(20, 18, 17)), 0.5, False, True, None),
        {"count_rows_kernel<scalar_t>", "trim_rows_kernel<scalar_t>", "write_rows"},
    ),
    "library grid_interp": (
        lambda: torch.ops.tessavox_emulated.grid_interp(*grid_interp_inputs()[1:], 0, False),
        {"grid_interp_cuda_kernel"},
    ),
    "library grid_interp with zeros padding": (
        lambda: torch.ops.tessavox_emulated.grid_interp(*grid_interp_inputs()[1:], 1, False),
        {"grid_interp_forward_kernel<scalar_t>"},
    ),
    "library grid_interp_backward": (
        lambda: torch.ops.tessavox_emulated.grid_interp_backward(
            *grid_interp_inputs(), None, 0, False, True, True, False
        ),
        {"grid_interp_vol_grad_kernel<scalar_t>", "grid_interp_point_grad_kernel<scalar_t>"},
    ),
    "library grid_interp_backward along a direction": (
        lambda: torch.ops.tessavox_emulated.grid_interp_backward(
            *grid_interp_inputs(), emulated.guarded_copy(torch.rand(1, 7, 3)), 0, False, True, True, True
        ),
        {"grid_interp_vol_grad_kernel<scalar_t>", "grid_interp_point_grad_kernel<scalar_t>"},
    ),
}


@pytest.mark.parametrize("call, kernels", ENTRIES.values(), ids=ENTRIES.keys())
def test_every_launch_goes_to_the_current_stream(call, kernels):
    side_stream = 0x5EED
    emulated.set_current_stream(side_stream)
    emulated.record_launches(True)
    call()
    launches = emulated.take_launches()
    assert {kernel for kernel, _ in launches} == kernels
    assert all(stream == side_stream for _, stream in launches), launches


def test_fresh_native_tensors_are_poisoned():
    # conftest turns on torch's filling of uninitialised memory.
    floats, ints = emulated.probe_fresh_tensors()
    assert torch.isnan(floats).all() and (ints == 2**31 - 1).all()


def test_device_mismatch_message():
    with pytest.raises(RuntimeError) as err:
        emulated.probe_check_same_device(torch.zeros(1), torch.zeros(1, device="meta"))
    assert str(err.value).startswith("points must be on the device of vol, got meta and cpu")
    emulated.probe_check_same_device(torch.zeros(1), torch.zeros(2))


@pytest.mark.parametrize(
    "call, argument, expected",
    [
        (emulated.probe_set_device, -1, NO_ERROR),
        (emulated.probe_set_device, 0, NO_ERROR),
        (emulated.probe_set_device, 1, (101, "invalid device ordinal")),
        (emulated.probe_malloc, 1000, NO_ERROR),
        (emulated.probe_malloc, 2**62, (2, "out of memory")),
    ],
    ids=["set device -1", "set device 0", "set device 1", "malloc 1000 bytes", "malloc 2^62 bytes"],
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
    result = run_with_emulated(code)
    assert result.returncode == 1
    assert re.fullmatch(
        f"CUDA kernel failed : {error}\n{function} at L:[0-9]+ in \\S*{re.escape(source)}\n", result.stderr
    ), result.stderr
    assert result.stdout == ""
