"""mcubes_cpu against scikit-image (lewiner, lorensen) and VTK's flying edges,
one thread each, on a sphere and a gyroid of 256^3 samples and a sphere of
512^3. Contenders run in turn, once per round, so that load on the shared
machine falls on all alike; times are the process's CPU time. Prints median
times, each peer's time divided by ours (above 1: mcubes_cpu is faster) and
the peak resident memory that one call adds.

    pip install vtk scikit-image   # the peers
    python bench/bench_mcubes.py [--size 256] [--repeat 5]
"""

import argparse
import statistics
import subprocess
import sys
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
    return (
        (torch.sin(x) * torch.cos(y) + torch.sin(y) * torch.cos(z) + torch.sin(z) * torch.cos(x)).float().contiguous()
    )


VOLUMES = {"sphere": sphere, "gyroid": gyroid, "sphere_2x": lambda n: sphere(2 * n)}


def peers():
    runners = {"tessavox mcubes_cpu": lambda vol: tm.mcubes_cpu(vol, 0.0)}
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


def _status_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def peak_memory(label, volume, size):
    """Peak resident memory that one call adds, in bytes, measured in a fresh
    process so that no earlier call's freed pages hide it (Linux only)."""
    if not Path("/proc/self/status").exists():
        return float("nan")
    done = subprocess.run(
        [sys.executable, __file__, "--size", str(size), "--peak-of", label, volume],
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:  # e.g. killed for want of memory on a shared machine
        print(f"peak memory of {label} on {volume}: the measuring process failed ({done.returncode})", file=sys.stderr)
        return float("nan")
    return int(done.stdout.split()[-1])


def report_peak(label, volume, size):
    run, vol = peers()[label], VOLUMES[volume](size)
    Path("/proc/self/clear_refs").write_text("5")  # restart VmHWM from the current size
    before = _status_kib("VmRSS")
    run(vol)
    print((_status_kib("VmHWM") - before) * 1024)


def median_times(runners, vol, repeat):
    """Median CPU seconds of each runner, the runners taking turns."""
    times = {label: [] for label in runners}
    for run in runners.values():
        run(vol)  # warm-up
    for _ in range(repeat):
        for label, run in runners.items():
            start = time.process_time()
            run(vol)
            times[label].append(time.process_time() - start)
    return {label: statistics.median(t) for label, t in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--peak-of", nargs=2, metavar=("PEER", "VOLUME"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak_of:
        return report_peak(*args.peak_of, args.size)

    runners = peers()
    for name, make in VOLUMES.items():
        vol = make(args.size)
        verts, faces = tm.mcubes_cpu(vol, 0.0)
        print(f"\n{name} {tuple(vol.shape)}: {len(verts)} vertices, {len(faces)} faces (tessavox)")
        print(f"{'':24s} {'median s':>9s} {'vs tessavox':>12s} {'peak MiB':>9s}")
        seconds = median_times(runners, vol, args.repeat)
        ours = seconds["tessavox mcubes_cpu"]
        for label in runners:
            peak = peak_memory(label, name, args.size)
            print(f"{label:24s} {seconds[label]:9.3f} {seconds[label] / ours:11.2f}x {peak / 2**20:9.1f}")
    print("\npeak MiB: resident memory that one call adds, in a fresh process")


if __name__ == "__main__":
    main()
