"""tessavox.marching_cubes on the CPU against VTK's flying edges, one thread
each, on 256^3 sphere and gyroid volumes and a 512^3 sphere; then tessavox
on two threads against one; the peak memory of one call beside VTK's and
scikit-image's (each in a fresh process); and the device memory per sample
of the device path, measured in the emulated build.

Contenders run interleaved, round after round; one-thread times are process
CPU time, the thread comparison wall time. Medians and ratios are printed.

    python bench/bench_library_mcubes.py [--rounds 5] [--skip-512]
"""

import argparse
import statistics
import subprocess
import sys
import time
from pathlib import Path

import torch
from bench_mcubes import VOLUMES, peers

import tessavox

CASES = {
    "sphere 256": (VOLUMES["sphere"], 256),
    "gyroid 256": (VOLUMES["gyroid"], 256),
    "sphere 512": (VOLUMES["sphere"], 512),
}


def tessavox_runner(threads):
    def run(vol):
        torch.set_num_threads(threads)
        return tessavox.marching_cubes(vol, 0.0)

    return run


RUNNERS = {
    "tessavox 1 thread": lambda: tessavox_runner(1),
    "tessavox 2 threads": lambda: tessavox_runner(2),
    "vtk FlyingEdges3D": lambda: peers()["vtk FlyingEdges3D"],
    "skimage lewiner": lambda: peers()["skimage lewiner"],
}


def interleaved(runners, vol, rounds, clock):
    times = {label: [] for label in runners}
    for _ in range(rounds):
        for label, run in runners.items():
            start = clock()
            run(vol)
            times[label].append(clock() - start)
    return {label: statistics.median(t) for label, t in times.items()}


def _status_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def peak_memory(label, case):
    """Peak resident memory one call adds, in bytes, in a fresh process."""
    out = subprocess.run(
        [sys.executable, __file__, "--peak-of", label, case], capture_output=True, text=True, check=True
    ).stdout
    return int(out.split()[-1])


def report_peak(label, case):
    make, n = CASES[case]
    run, vol = RUNNERS[label](), make(n)
    Path("/proc/self/clear_refs").write_text("5")  # restart VmHWM from the current size
    before = _status_kib("VmRSS")
    run(vol)
    print((_status_kib("VmHWM") - before) * 1024)


def device_bytes_per_sample():
    import tessavox_emulated

    rows = []
    for shape in [(256, 256, 256), (128, 512, 512), (64, 64, 1024)]:
        vol = torch.zeros(shape)
        vol.view(-1)[::2] = 1.0  # a crossing everywhere: the workspace does not depend on it
        workspace = tessavox_emulated.marching_cubes_workspace_bytes(vol, 0.5)
        rows.append((shape, workspace, workspace / vol.numel()))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--skip-512", action="store_true", help="leave out the 512^3 sphere")
    parser.add_argument("--peak-of", nargs=2, metavar=("RUNNER", "CASE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak_of:
        return report_peak(*args.peak_of)

    single = {label: RUNNERS[label]() for label in ("tessavox 1 thread", "vtk FlyingEdges3D")}
    threads = {label: RUNNERS[label]() for label in ("tessavox 1 thread", "tessavox 2 threads")}
    for case, (make, n) in CASES.items():
        if args.skip_512 and n == 512:
            continue
        vol = make(n)
        vertices, faces = tessavox.marching_cubes(vol)
        print(f"\n{case}^3: {len(vertices)} vertices, {len(faces)} faces")
        cpu = interleaved(single, vol, args.rounds, time.process_time)
        ours = cpu["tessavox 1 thread"]
        for label, seconds in cpu.items():
            print(f"  {label:22s} {seconds:8.3f} s CPU   {seconds / ours:5.2f}x tessavox")
        wall = interleaved(threads, vol, args.rounds, time.perf_counter)
        one, two = wall["tessavox 1 thread"], wall["tessavox 2 threads"]
        print(f"  tessavox wall time     1 thread {one:.3f} s, 2 threads {two:.3f} s: {one / two:.2f}x faster")
        peaks = ["tessavox 1 thread", "vtk FlyingEdges3D"] + (["skimage lewiner"] if n <= 256 else [])
        memory = ", ".join(f"{label} {peak_memory(label, case) / 2**20:.0f}" for label in peaks)
        print(f"  peak MiB added by one call: {memory}")
    print("\ndevice workspace besides input and output (emulated build):")
    for shape, workspace, per_sample in device_bytes_per_sample():
        print(f"  {shape}: {workspace} bytes, {per_sample:.3f} bytes/sample")


if __name__ == "__main__":
    main()
