"""tessavox.marching_cubes on the CPU against VTK's flying edges, one thread
each, on 256^3 sphere, gyroid and smoothed-noise volumes and a 512^3 sphere, with int64
and int32 faces; then tessavox
on two threads against one; the cost of normals and of
allow_degenerate=False against the plain call, on one and two threads; the peak memory of one call beside VTK's and
scikit-image's (each in a fresh process); and the device memory per sample
of the device path, measured in the emulated build.

Contenders take turns, round after round (bench/harness.py); one-thread
times are process CPU time, the thread comparison wall time. Medians and
ratios are printed.

    python bench/bench_library_mcubes.py [--rounds 5] [--size 256] [--skip-512] [--quick]
"""

import argparse
import time

import torch
from bench_mcubes import cases, peers, print_peak_on
from harness import PEAK_OPTION, QUICK_HELP, RatioTable, bound, interleaved_medians, peak_memory

import tessavox


def tessavox_runner(threads, **options):
    def run(vol):
        torch.set_num_threads(threads)
        return tessavox.marching_cubes(vol, 0.0, **options)

    return run


# The options that add work to the mesher, against the plain call.
OPTIONS = {"normals=True": {"normals": True}, "allow_degenerate=False": {"allow_degenerate": False}}


RUNNERS = {
    "tessavox 1 thread": lambda: tessavox_runner(1),
    "tessavox 2 threads": lambda: tessavox_runner(2),
    "tessavox int32": lambda: tessavox_runner(1, index_dtype=torch.int32),
    "vtk FlyingEdges3D": lambda: peers()["vtk FlyingEdges3D"],
    "skimage lewiner": lambda: peers()["skimage lewiner"],
}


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
    parser.add_argument(
        "--size", type=int, default=256, help="extent of the smaller volumes; the large one is twice it"
    )
    parser.add_argument("--skip-512", action="store_true", help="leave out the large sphere")
    parser.add_argument("--quick", action="store_true", help=QUICK_HELP)
    parser.add_argument(PEAK_OPTION, nargs=2, metavar=("RUNNER", "CASE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.quick:
        args.size, args.rounds = 32, 1
    if args.peak_of:
        label, case = args.peak_of
        return print_peak_on(RUNNERS[label](), case, args.size)

    ours, vtk, skimage, narrow = "tessavox 1 thread", "vtk FlyingEdges3D", "skimage lewiner", "tessavox int32"
    single = {label: RUNNERS[label]() for label in (ours, narrow, vtk)}
    threads = {label: RUNNERS[label]() for label in (ours, "tessavox 2 threads")}
    chosen = {case: (make, n) for case, (make, n) in cases(args.size).items() if not (args.skip_512 and n > args.size)}

    print(f"median CPU time of {args.rounds} interleaved rounds, one thread each; ratio = peer / tessavox")
    print("(tessavox int32: index_dtype=torch.int32, faces of half the bytes)")
    cpu = RatioTable(ours, [vtk, narrow], "s")
    cpu.print_header()
    wall, meshes, single_medians = {}, [], {}
    for case, (make, n) in chosen.items():
        vol = make(n)
        vertices, faces = tessavox.marching_cubes(vol)
        meshes.append(f"{case}: {len(vertices)} vertices, {len(faces)} faces")
        single_medians[case] = interleaved_medians(bound(single, vol), args.rounds)
        cpu.print_row(case, single_medians[case])
        wall[case] = interleaved_medians(bound(threads, vol), args.rounds, time.perf_counter)
        del vol

    print("\nthe same medians, against int32 faces; ratio = peer / tessavox int32")
    against_narrow = RatioTable(narrow, [vtk], "s")
    against_narrow.print_header()
    for case, medians in single_medians.items():
        against_narrow.print_row(case, medians)

    print("\nmedian wall time of tessavox; ratio = 1 thread / 2 threads, how much faster two threads are")
    speedup = RatioTable("tessavox 2 threads", [ours], "s")
    speedup.print_header()
    for case, medians in wall.items():
        speedup.print_row(case, medians)

    print("\nthe options' cost; ratio = with the option / the plain call (1 thread: CPU time; 2 threads: wall time)")
    for threads, clock in ((1, time.process_time), (2, time.perf_counter)):
        plain = f"plain, {threads} thread{'s' if threads > 1 else ''}"
        options = RatioTable(plain, list(OPTIONS), "s")
        options.print_header()
        runners = {plain: tessavox_runner(threads)}
        runners.update({label: tessavox_runner(threads, **option) for label, option in OPTIONS.items()})
        for case, (make, n) in chosen.items():
            options.print_row(case, interleaved_medians(bound(runners, make(n)), args.rounds, clock))

    print("\nresident memory that one call adds at its peak, in a fresh process; ratio = peer / tessavox")
    memory = RatioTable(ours, [vtk, skimage], "MiB")
    memory.print_header()
    for case, (_, n) in chosen.items():
        measured = [ours, vtk] + ([skimage] if n == args.size else [])  # scikit-image on the smaller volumes only
        memory.print_row(
            case, {label: peak_memory(__file__, "--size", args.size, PEAK_OPTION, label, case) for label in measured}
        )

    print("\nmeshes: " + "; ".join(meshes))
    print("\ndevice workspace besides input and output (emulated build):")
    for shape, workspace, per_sample in device_bytes_per_sample():
        print(f"  {shape}: {workspace} bytes, {per_sample:.3f} bytes/sample")


if __name__ == "__main__":
    main()
