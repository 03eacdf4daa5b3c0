"""mcubes_cpu against scikit-image (lewiner, lorensen) and VTK's flying edges,
one thread each, on a sphere, a gyroid and smoothed noise (many small
components, millions of faces) of 256^3 samples and a sphere of 512^3.
Contenders take turns (bench/harness.py); times are the process's CPU time.
Prints median times, each peer's time divided by ours (above 1: mcubes_cpu
is faster) and the peak resident memory that one call adds.

    pip install vtk scikit-image   # the peers
    python bench/bench_mcubes.py [--size 256] [--repeat 5] [--quick]
"""

import argparse
import functools
import sys

import numpy as np
import torch
from harness import PEAK_OPTION, QUICK_HELP, RatioTable, bound, interleaved_medians, peak_memory, print_peak_of

import tessavox_module as tm

torch.set_num_threads(1)


def sphere(n):
    axis = torch.linspace(-1, 1, n, dtype=torch.float64)
    z, y, x = torch.meshgrid(axis, axis, axis, indexing="ij")
    return (torch.sqrt(x**2 + y**2 + z**2) - 0.75).float().contiguous()


def gyroid(n):
    axis = torch.linspace(0, 6 * np.pi, n, dtype=torch.float64)
    z, y, x = torch.meshgrid(axis, axis, axis, indexing="ij")
    return (
        (torch.sin(x) * torch.cos(y) + torch.sin(y) * torch.cos(z) + torch.sin(z) * torch.cos(x)).float().contiguous()
    )


def noisy(n):
    """Random noise smoothed by two box filters of width 5: a surface in many
    small pieces, crossing about one edge in six."""
    noise = torch.rand((1, 1, n, n, n), generator=torch.Generator().manual_seed(0)) - 0.5
    for _ in range(2):
        noise = torch.nn.functional.avg_pool3d(noise, 5, stride=1, padding=2, count_include_pad=False)
    return noise[0, 0].contiguous()


def cases(size):
    """The volumes, by name: how to make each and its extent."""
    return {
        f"sphere {size}^3": (sphere, size),
        f"gyroid {size}^3": (gyroid, size),
        f"noisy {size}^3": (noisy, size),
        f"sphere {2 * size}^3": (sphere, 2 * size),
    }


def print_peak_on(run, case, size):
    """Prints the memory that one call of `run` adds on the volume `case`
    (harness.print_peak_of)."""
    make, n = cases(size)[case]
    vol = make(n)
    print_peak_of(functools.partial(run, vol))


OURS = "tessavox mcubes_cpu"


def peers():
    runners = {OURS: lambda vol: tm.mcubes_cpu(vol, 0.0)}
    try:
        from skimage import measure

        for method in ("lorensen", "lewiner"):
            runners[f"skimage {method}"] = lambda vol, m=method: measure.marching_cubes(vol.numpy(), 0.0, method=m)
    except ImportError:
        print("scikit-image not installed: skipped", file=sys.stderr)
    try:
        import vtk
        from vtk.util import numpy_support

        # One thread, as the others: the sequential backend runs on the caller.
        vtk.vtkSMPTools.SetBackend("Sequential")
        vtk.vtkSMPTools.Initialize(1)
        assert vtk.vtkSMPTools.GetBackend() == "Sequential", vtk.vtkSMPTools.GetBackend()
        assert vtk.vtkSMPTools.GetEstimatedNumberOfThreads() == 1

        def flying_edges(vol):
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

        runners["vtk FlyingEdges3D"] = flying_edges
    except ImportError:
        print("vtk not installed: skipped", file=sys.stderr)
    return runners


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help=QUICK_HELP)
    parser.add_argument(PEAK_OPTION, nargs=2, metavar=("PEER", "CASE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.quick:
        args.size, args.repeat = 32, 1
    if args.peak_of:
        label, case = args.peak_of
        return print_peak_on(peers()[label], case, args.size)

    runners = peers()
    others = [label for label in runners if label != OURS]
    print(f"median CPU time of {args.repeat} interleaved rounds, one thread; ratio = peer / {OURS}")
    times = RatioTable(OURS, others, "s")
    times.print_header()
    meshes = []
    for case, (make, n) in cases(args.size).items():
        vol = make(n)
        verts, faces = tm.mcubes_cpu(vol, 0.0)
        meshes.append(f"{case}: {len(verts)} vertices, {len(faces)} faces")
        times.print_row(case, interleaved_medians(bound(runners, vol), args.repeat))
        del vol
    print(f"\nresident memory that one call adds at its peak, in a fresh process; ratio = peer / {OURS}")
    memory = RatioTable(OURS, others, "MiB")
    memory.print_header()
    for case in cases(args.size):
        memory.print_row(
            case, {label: peak_memory(__file__, "--size", args.size, PEAK_OPTION, label, case) for label in runners}
        )
    print("\nmeshes (tessavox): " + "; ".join(meshes))


if __name__ == "__main__":
    main()
