"""tessavox.label_surfaces on the CPU against the one-pass label meshers of
the field, on synthetic uint64 Voronoi volumes: 192^3 with 392 labels, 384^3
with 2,744 and 512^3 with 10,164 (--skip-512 leaves the last out).

- "marching_cubes" against zmesh's multi-label marching cubes (Mesher.mesh,
  then Mesher.get of every label without simplification: its meshes);
- "surface_nets" against VTK's vtkSurfaceNets3D without smoothing, every
  label given, triangles out, on VTK's STDThread back end (checked to run
  threaded: its CPU time over its wall time is printed).

serra (surface nets, one thread) is left out: the package index offers no
build of it (its name there is another project). Each table
holds medians of interleaved rounds (bench/harness.py): CPU time on one
thread, then wall time on all the threads this process may use (pin it with
taskset), then the resident memory one call adds at its peak, per sample, in
a fresh process. A ratio is the peer's figure over tessavox's: above 1,
tessavox is faster or needs less memory.

Ids are 1 to the number of labels, stored as uint64: VTK reads labels as
doubles, exact up to 2^53 only.

    python bench/bench_labels.py [--rounds 3] [--skip-512] [--quick]
"""

import argparse
import os
import tempfile
import time
from pathlib import Path

import numpy as np
import torch
from harness import PEAK_OPTION, QUICK_HELP, RatioTable, bound, interleaved_medians, peak_memory, print_peak_of

import tessavox

# name -> (extent, cells of the jittered grid of seeds along z, y, x).
CASES = {
    "voronoi 192^3": (192, (7, 7, 8)),
    "voronoi 384^3": (384, (14, 14, 14)),
    "voronoi 512^3": (512, (21, 22, 22)),
}
QUICK_CASES = {"voronoi 48^3": (48, (3, 3, 4))}
THREADS = len(os.sched_getaffinity(0))
CACHE = Path(tempfile.gettempdir()) / "tessavox-bench-labels"


def voronoi(n, grid, seed=0):
    """The Voronoi cells of one seed per cell of a jittered grid (so the
    label count is known), ids 1 to the number of seeds in a random order.
    Cached in the temporary folder."""
    from scipy.spatial import cKDTree

    path = CACHE / f"voronoi-{n}-{'x'.join(map(str, grid))}-{seed}.npy"
    if path.exists():
        return np.load(path)
    rng = np.random.default_rng(seed)
    cells = np.stack(np.meshgrid(*(np.arange(c) for c in grid), indexing="ij"), -1).reshape(-1, 3)
    seeds = (cells + rng.uniform(size=cells.shape)) * (n / np.array(grid))
    ids = (rng.permutation(len(seeds)) + 1).astype(np.uint64)
    tree = cKDTree(seeds)
    labels = np.empty((n, n, n), np.uint64)
    y, x = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    for z in range(0, n, 16):
        planes = min(16, n - z)
        points = np.stack(np.broadcast_arrays(np.arange(z, z + planes)[:, None, None], y, x), -1).reshape(-1, 3)
        labels[z : z + planes] = ids[tree.query(points + 0.5, workers=-1)[1]].reshape(planes, n, n)
    CACHE.mkdir(exist_ok=True)
    np.save(path, labels)
    return labels


def tessavox_runner(method, threads):
    def run(labels):
        torch.set_num_threads(threads)
        return tessavox.label_surfaces(labels, method=method)

    return run


def zmesh_runner(labels):
    import zmesh

    mesher = zmesh.Mesher((1, 1, 1))
    mesher.mesh(labels)
    return [mesher.get(k, normals=False, reduction_factor=0, max_error=0) for k in mesher.ids()]


def vtk_runner(threads):
    import vtk
    from vtk.util import numpy_support

    def run(labels):
        vtk.vtkSMPTools.SetBackend("STDThread")
        vtk.vtkSMPTools.Initialize(threads)
        image = vtk.vtkImageData()
        image.SetDimensions(*labels.shape[::-1])
        image.GetPointData().SetScalars(numpy_support.numpy_to_vtk(labels.ravel(), deep=False))
        nets = vtk.vtkSurfaceNets3D()
        nets.SetInputData(image)
        nets.SmoothingOff()
        nets.SetOutputMeshTypeToTriangles()
        count = int(labels.max())
        nets.SetNumberOfLabels(count)
        for index in range(count):
            nets.SetLabel(index, index + 1)
        nets.Update()
        return nets.GetOutput()

    return run


def runners(threads):
    return {
        "tessavox mc": tessavox_runner("marching_cubes", threads),
        "zmesh": zmesh_runner,
        "tessavox sn": tessavox_runner("surface_nets", threads),
        "vtk SurfaceNets3D": vtk_runner(threads),
    }


PAIRS = [("tessavox mc", ["zmesh"]), ("tessavox sn", ["vtk SurfaceNets3D"])]


def vtk_threading(labels):
    """VTK's CPU time over its wall time on all threads: near 1 means it ran on one."""
    run = vtk_runner(THREADS)
    wall, cpu = time.perf_counter(), time.process_time()
    run(labels)
    return (time.process_time() - cpu) / (time.perf_counter() - wall)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--skip-512", action="store_true", help="leave out the 512^3 volume")
    parser.add_argument("--quick", action="store_true", help=QUICK_HELP)
    parser.add_argument(PEAK_OPTION, nargs=2, metavar=("RUNNER", "CASE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    cases = QUICK_CASES if args.quick else CASES
    if args.quick:
        args.rounds = 1
    if args.skip_512:
        cases = {name: case for name, case in cases.items() if case[0] != 512}
    if args.peak_of:
        label, case = args.peak_of
        labels = voronoi(*{**CASES, **QUICK_CASES}[case])
        run = runners(1)[label]
        run(labels[:8, :8, :8].copy())  # loads the libraries before the measure
        return print_peak_of(lambda: run(labels))

    one, many = runners(1), runners(THREADS)
    print(f"{THREADS} threads")
    volumes = {}
    for name, case in cases.items():
        start = time.perf_counter()
        volumes[name] = voronoi(*case)
        print(f"{name}: {len(np.unique(volumes[name]))} labels, ready in {time.perf_counter() - start:.1f} s")
        print(f"  vtk CPU time / wall time on {THREADS} threads: {vtk_threading(volumes[name]):.2f}")

    for title, chosen, clock in (
        ("median CPU time, one thread", one, time.process_time),
        (f"median wall time, {THREADS} threads", many, time.perf_counter),
    ):
        print(f"\n{title}, {args.rounds} interleaved rounds; ratio = peer / tessavox")
        for ours, peers in PAIRS:
            table = RatioTable(ours, peers, "s")
            table.print_header()
            for name, labels in volumes.items():
                contenders = {label: chosen[label] for label in [ours, *peers]}
                table.print_row(name, interleaved_medians(bound(contenders, labels), args.rounds, clock))

    print("\nresident memory one call adds at its peak (one thread), bytes per sample; ratio = peer / tessavox")
    for ours, peers in PAIRS:
        print(f"{ours:<24} " + "  ".join(f"{peer:>18} ratio" for peer in peers))
        for name, labels in volumes.items():
            figures = {label: peak_memory(__file__, PEAK_OPTION, label, name) / labels.size for label in [ours, *peers]}
            cells = "  ".join(f"{figures[peer]:18.1f} {figures[peer] / figures[ours]:5.2f}" for peer in peers)
            print(f"{name:<14} {figures[ours]:9.1f} {cells}")


if __name__ == "__main__":
    main()
