"""Throughput of tessavox_module.grid_interp_cpu against its CPU peers and,
optionally, against a baseline build of itself.

Samples feature grids of C = 1 and C = 8 channels at 256^3 and C = 32 at 128^3
at one million points, coherent (sorted along x within rows of y and z, so
that neighbouring points read neighbouring samples) and random. The peers are
torch.nn.functional.grid_sample (5-D, align_corners=True,
padding_mode='border') and scipy.ndimage.map_coordinates (order=1,
mode='nearest', one call per channel). With --baseline, grid_interp_cpu as
built at a git revision (by scripts/build_baseline.py, into build/baseline/)
or from a given tessavox_module file runs in the same process.

Contenders take turns (bench/harness.py). Prints the median CPU time of each
and the other's time divided by ours (a ratio above 1 means grid_interp_cpu
is faster). Every contender runs on one thread.

    python bench/bench_grid_interp.py [--repeat 5] [--baseline main] [--quick]
"""

import argparse
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F
from harness import QUICK_HELP, RatioTable, interleaved_medians
from scipy import ndimage

import tessavox_module

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
from build_baseline import baseline_module  # noqa: E402

NUM_POINTS = 1_000_000
CASES = [(1, 256), (8, 256), (32, 128)]  # (channels, extent)
QUICK_POINTS, QUICK_CASES = 10_000, [(1, 16), (8, 16), (32, 8)]


def make_points(rng, extent, coherent, count=NUM_POINTS):
    points = rng.uniform(0.0, extent - 1, size=(count, 3)).astype(np.float32)
    if coherent:
        x, y, z = points.T
        points = points[np.lexsort((x, np.floor(y), np.floor(z)))]
    return torch.from_numpy(np.ascontiguousarray(points))


def grid_cases(cases, count, rng):
    """(label, grid, points) for each (channels, extent): random samples, with
    coherent points, then random ones."""
    for channels, extent in cases:
        vol = torch.from_numpy(rng.standard_normal((channels, extent, extent, extent), dtype=np.float32))
        for coherent in (True, False):
            yield (
                f"C={channels} {extent}^3 {'coherent' if coherent else 'random'}",
                vol,
                make_points(rng, extent, coherent, count),
            )


def contenders(vol, points, baseline):
    extent = vol.shape[-1]
    # grid_sample wants (x, y, z) in [-1, 1]; with align_corners=True, -1 and 1
    # are the centres of the first and last samples.
    grid = (points / (extent - 1) * 2 - 1).reshape(1, 1, 1, -1, 3)
    volume = vol.unsqueeze(0)
    coordinates = points.numpy()[:, ::-1].T.copy()  # (z, y, x) rows
    planes = [plane.numpy() for plane in vol]

    functions = {
        "ours": lambda: tessavox_module.grid_interp_cpu(vol, points),
        "grid_sample": lambda: F.grid_sample(volume, grid, mode="bilinear", padding_mode="border", align_corners=True),
        "map_coordinates": lambda: [
            ndimage.map_coordinates(p, coordinates, order=1, mode="nearest", output=np.float32) for p in planes
        ],
    }
    if baseline is not None:
        functions["baseline"] = lambda: baseline.grid_interp_cpu(vol, points)
    return functions


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--baseline", help="git revision, or a tessavox_module file or directory, to compare with")
    parser.add_argument("--quick", action="store_true", help=QUICK_HELP)
    args = parser.parse_args()
    count, cases = (QUICK_POINTS, QUICK_CASES) if args.quick else (NUM_POINTS, CASES)
    if args.quick:
        args.repeat = 1
    baseline = baseline_module(args.baseline) if args.baseline else None
    torch.set_num_threads(1)
    rng = np.random.default_rng(0)

    peers = (["baseline"] if baseline is not None else []) + ["grid_sample", "map_coordinates"]
    print(f"{count} points, median CPU time of {args.repeat} interleaved runs, one thread")
    print(f"ratio = time of the peer / time of grid_interp_cpu (ours); baseline: {args.baseline}")
    table = RatioTable("ours", peers, "ms")
    table.print_header()
    for case, vol, points in grid_cases(cases, count, rng):
        table.print_row(case, interleaved_medians(contenders(vol, points, baseline), args.repeat))


if __name__ == "__main__":
    main()
