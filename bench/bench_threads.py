"""tessavox on N threads against one, and against VTK's flying edges on as
many threads (its STDThread backend): the CPU mesher (plain, with normals,
with allow_degenerate=False) on small and large volumes, and grid_interp's
forward + backward on coherent and random points.

Every contender of a table runs in the same interleaved rounds
(bench/harness.py). Each row gives wall-time medians, and for the mesher the
split of its CPU time into user and system time (the kernel's mapping of the
outputs' fresh pages is system time). Ratios: N threads against one thread of
the same call (a speedup, ideally N) and VTK's time against tessavox's at the
same N (above 1, tessavox is faster).

    python bench/bench_threads.py [--threads 1,2,4,8] [--rounds 5] [--size 256] [--quick]

Pin it to the cores it may use (taskset -c ...); a thread count above them
measures contention, not scaling.
"""

import argparse
import os
import resource
import statistics
import time

import torch
from bench_mcubes import gyroid, noisy, sphere
from harness import QUICK_HELP, bound, reset_heap

import tessavox
import tessavox.interpolation  # registers the operators torch.ops.tessavox.*


def interleaved_splits(contenders, rounds):
    """Medians over `rounds` interleaved rounds (after a warm-up round) of each
    contender's wall, user and system seconds."""
    names = list(contenders)
    samples = {name: [] for name in names}
    for round_index in range(rounds + 1):
        shift = round_index % len(names)
        for name in names[shift:] + names[:shift]:
            usage, start = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
            result = contenders[name]()
            elapsed, after = time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF)
            del result
            reset_heap()
            if round_index:
                samples[name].append((elapsed, after.ru_utime - usage.ru_utime, after.ru_stime - usage.ru_stime))
    return {name: tuple(statistics.median(s[i] for s in runs) for i in range(3)) for name, runs in samples.items()}


def mni_sized(_):
    """Smoothed noise in a volume of the MNI152 template's shape."""
    return noisy(256)[:189, :233, :197].contiguous()


def volume_cases(size, quick):
    if quick:
        return {"sphere 32^3": (sphere, 32), "noisy 32^3": (noisy, 32)}
    return {
        "sphere 64^3": (sphere, 64),
        "MNI-sized 189x233x197": (mni_sized, 0),
        f"sphere {2 * size}^3": (sphere, 2 * size),
        f"gyroid {size}^3": (gyroid, size),
        f"noisy {size}^3": (noisy, size),
    }


def mesher(threads, **options):
    def run(vol):
        torch.set_num_threads(threads)
        return tessavox.marching_cubes(vol, 0.0, **options)

    return run


def vtk_flying_edges(threads):
    import vtk
    from vtk.util import numpy_support

    def run(vol):
        vtk.vtkSMPTools.SetBackend("STDThread")
        vtk.vtkSMPTools.Initialize(threads)
        image = vtk.vtkImageData()
        image.SetDimensions(vol.shape[2], vol.shape[1], vol.shape[0])
        image.GetPointData().SetScalars(numpy_support.numpy_to_vtk(vol.numpy().ravel(), deep=False))
        contour = vtk.vtkFlyingEdges3D()
        contour.SetInputData(image)
        contour.SetValue(0, 0.0)
        contour.ComputeNormalsOff()
        contour.ComputeGradientsOff()
        contour.ComputeScalarsOff()
        contour.Update()
        return contour.GetOutput()

    return run


def grid_step(threads, grid, points):
    def run():
        torch.set_num_threads(threads)
        g = grid.detach().requires_grad_()
        p = points.detach().requires_grad_()
        tessavox.grid_interp(g, p).sum().backward()
        return g.grad, p.grad

    return run


def point_cases(quick):
    count = 1 << 12 if quick else 1 << 20
    extent = 16 if quick else 128
    g = torch.Generator().manual_seed(0)
    random = torch.rand(count, 3, generator=g) * (extent - 1)
    coherent = random[torch.argsort(random[:, 2] * extent * extent + random[:, 1] * extent + random[:, 0])]
    cases = {}
    for channels in (1, 8):
        grid = torch.rand(channels, extent, extent, extent, generator=g)
        cases[f"C={channels} {extent}^3 coherent"] = (grid, coherent)
        cases[f"C={channels} {extent}^3 random"] = (grid, random)
    small = torch.rand(8192, 3, generator=g) * (extent - 1)
    cases[f"C=8 {extent}^3 8192 points"] = (torch.rand(8, extent, extent, extent, generator=g), small)
    return cases


def print_row(case, label, medians, reference, one_thread):
    wall, user, system = medians[label]
    speedup = medians[one_thread][0] / wall
    cells = f"{case:<26} {label:<28} {wall * 1e3:9.1f} {user * 1e3:9.1f} {system * 1e3:9.1f} {speedup:8.2f}"
    if reference is not None:
        cells += f" {medians[reference][0] / wall:8.2f}"
    print(cells, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", default="1,2", help="comma-separated thread counts; 1 is always measured")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size", type=int, default=256, help="extent of the gyroid and noisy volumes")
    parser.add_argument("--no-vtk", action="store_true", help="leave VTK out")
    parser.add_argument("--quick", action="store_true", help=QUICK_HELP)
    args = parser.parse_args()
    if args.quick:
        args.rounds = 1
    counts = sorted({1, *(int(n) for n in args.threads.split(","))})
    print(f"cores available: {len(os.sched_getaffinity(0))}; load: {os.getloadavg()}")
    print(
        "wall, user and system: medians in ms of interleaved rounds; speedup = 1 thread / N threads of the same "
        "call; vtk/ours = VTK's wall time / tessavox's, both on N threads"
    )
    header = f"{'case':<26} {'contender':<28} {'wall':>9} {'user':>9} {'system':>9} {'speedup':>8}"

    print("\nmesher\n" + header + f" {'vtk/ours':>8}")
    options = {"": {}, " normals": {"normals": True}, " merged": {"allow_degenerate": False}}
    for case, (make, n) in volume_cases(args.size, args.quick).items():
        vol = make(n)
        for suffix, option in options.items():
            contenders = {f"{t} threads{suffix}": mesher(t, **option) for t in counts}
            if not suffix and not args.no_vtk:
                contenders.update({f"{t} threads vtk": vtk_flying_edges(t) for t in counts})
            medians = interleaved_splits(bound(contenders, vol), args.rounds)
            for t in counts:
                vtk = None if suffix or args.no_vtk else f"{t} threads vtk"
                print_row(case, f"{t} threads{suffix}", medians, vtk, f"1 threads{suffix}")
        del vol

    print("\ngrid_interp forward + backward (grid and points)\n" + header)
    for case, (grid, points) in point_cases(args.quick).items():
        medians = interleaved_splits({f"{t} threads": grid_step(t, grid, points) for t in counts}, args.rounds)
        for t in counts:
            print_row(case, f"{t} threads", medians, None, "1 threads")
    torch.set_num_threads(1)
    print(f"\nload after: {os.getloadavg()}; at {time.strftime('%H:%M:%S')}")


if __name__ == "__main__":
    main()
