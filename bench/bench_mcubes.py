"""mcubes_cpu against scikit-image (lewiner, lorensen) and VTK's flying edges,
one thread each, on 256^3 volumes. Prints median times, ratios to
mcubes_cpu and the peak resident memory that each call adds.

    python bench/bench_mcubes.py [--size 256] [--repeat 5]
"""
import argparse
import statistics
import time
from pathlib import Path

import numpy as np
import torch

import tessavox_module as tm

torch.set_num_threads(1)


def sphere(n):
    axis = torch.linspace(-1, 1, n, dtype=torch.float64)
    z, y, x = torch.meshgrid(axis, axis, axis, indexing="ij")
    return (torch.sqrt(x**2 + y**2 + z**2) - 0.75).float().contiguous()


def gyroid(n):
    axis = torch.linspace(0, 6 * np.pi, n, dtype=torch.float64)
    z, y, x = torch.meshgrid(axis, axis, axis, indexing="ij")
    return (torch.sin(x) * torch.cos(y) + torch.sin(y) * torch.cos(z) + torch.sin(z) * torch.cos(x)).float().contiguous()


def peers():
    runners = {"tessavox mcubes_cpu": lambda vol: tm.mcubes_cpu(vol, 0.0)}
    try:
        from skimage import measure

        for method in ("lorensen", "lewiner"):
            runners[f"skimage {method}"] = lambda vol, m=method: measure.marching_cubes(vol.numpy(), 0.0, method=m)
    except ImportError:
        print("scikit-image not installed: skipped")
    try:
        import vtk
        from vtk.util import numpy_support

        vtk.vtkSMPTools.Initialize(1)  # one thread, as the others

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
        print("vtk not installed: skipped")
    return runners


def _status_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def peak_memory(run, vol):
    """Peak resident memory a call adds, in bytes (Linux: resets VmHWM first)."""
    try:
        Path("/proc/self/clear_refs").write_text("5")
        before = _status_kib("VmRSS")
        run(vol)
        return (_status_kib("VmHWM") - before) * 1024
    except OSError:
        return float("nan")


def measure(run, vol, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run(vol)
        times.append(time.perf_counter() - start)
    return statistics.median(times), peak_memory(run, vol)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    runners = peers()
    for name, make in (("sphere", sphere), ("gyroid", gyroid)):
        vol = make(args.size)
        verts, faces = tm.mcubes_cpu(vol, 0.0)
        print(f"\n{name} {args.size}^3: {len(verts)} vertices, {len(faces)} faces (tessavox)")
        print(f"{'':24s} {'median s':>9s} {'vs tessavox':>12s} {'peak MiB':>9s}")
        ours = None
        for label, run in runners.items():
            seconds, peak = measure(run, vol, args.repeat)
            ours = ours or seconds
            print(f"{label:24s} {seconds:9.3f} {seconds / ours:11.2f}x {peak / 2**20:9.1f}")
    print("\npeak MiB: resident memory added during one call, above what was resident before it")


if __name__ == "__main__":
    main()
