"""Checks that mcubes_cpu and grid_interp_cpu return, bit for bit, what a
baseline build of tessavox_module returns.

mcubes_cpu: vertices (their bit patterns) and faces, over the benchmark's
volumes, smoothed noise whose meshes span the sizes at which the output
arrays change how they grow, and random volumes of extents 1 to 70 with
samples on or within the snapping tolerance of the level, ties, NaN payloads,
infinities and huge values, at ordinary and special levels.

grid_interp_cpu: over randomised and adversarial grids and points:
special values in samples and coordinates, extents 1 to 3, thin and tall
grids, point rows wider than 3, and orders that are sorted, reversed, partly
sorted, repeated or confined to one row, with counts around the sizes at
which the work is split.

NaN payloads must match too, except where two NaNs meet in one operation: which
of the two comes out depends on the order in which the compiler happened to
place the operands of a product or sum, which neither C++ nor IEEE 754 fixes.
Such results must both be NaN, and are counted.

    python scripts/compare_with_baseline.py [--baseline REV|PATH] [--cases N] [--function NAME]
"""

import argparse
import sys
from pathlib import Path

import numpy as np
import torch

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "bench"))
from bench_mcubes import cases as benchmark_volumes  # noqa: E402
from bench_mcubes import noisy  # noqa: E402
from build_baseline import baseline_module  # noqa: E402

import tessavox_module  # noqa: E402

CHUNK = 1 << 17
COUNTS = [0, 1, 2, 3, 5, 15, 16, 17, 18, 33, 1000, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK + 7]
SPECIAL = np.array(
    [
        0.0,
        -0.0,
        0.5,
        -0.5,
        1.0,
        -1.0,
        -1.5,
        1e-45,
        -1e-45,
        1e-38,
        3e38,
        -3e38,
        2.0**31,
        -(2.0**31),
        3e9,
        np.inf,
        -np.inf,
        np.nan,
    ],
    dtype=np.float32,
)


def nan_with_payload(rng, size):
    """Quiet and signalling NaNs of either sign with random payloads."""
    bits = rng.integers(1, 1 << 22, size=size, dtype=np.uint32) | np.uint32(0x7F800000)
    bits |= rng.integers(0, 2, size=size, dtype=np.uint32) << np.uint32(22)
    bits |= rng.integers(0, 2, size=size, dtype=np.uint32) << np.uint32(31)
    return bits.view(np.float32)


def make_grid(rng):
    channels = int(rng.choice([1, 2, 3, 4, 5, 7, 8, 9, 16, 33]))
    shape = rng.choice(
        [
            [1, 1, 1],
            [1, 4, 1],
            [3, 1, 2],
            [2, 2, 2],
            [5, 7, 3],
            [17, 9, 33],
            [40, 40, 40],
            [300, 300, 2],
            [1, 700, 200],
            [64, 1, 64],
        ]
    )
    if channels * np.prod(shape) > 4_000_000:
        channels = 1
    grid = rng.standard_normal((channels, *shape[::-1]), dtype=np.float32)
    if rng.random() < 0.5:  # special samples: NaN payloads, infinities, denormals, huge values
        where = rng.random(grid.shape) < rng.choice([0.01, 0.3])
        specials = np.concatenate([nan_with_payload(rng, 64), SPECIAL])
        grid[where] = rng.choice(specials, size=where.sum())
    return torch.from_numpy(grid)


def make_points(rng, grid, count):
    nz, ny, nx = grid.shape[1:]
    columns = int(rng.choice([3, 3, 4, 7]))
    far = np.array([nx, ny, nz] + [1] * (columns - 3), dtype=np.float32)
    points = rng.uniform(-3, far + 3, size=(count, columns)).astype(np.float32)
    kind = rng.integers(8)
    if kind == 0:  # integer positions and exact halves
        points = np.round(points * 2) / 2
    elif kind == 1:  # special coordinates, NaN payloads among them
        specials = np.concatenate([nan_with_payload(rng, 16), SPECIAL])
        where = rng.random(points.shape) < 0.2
        points[where] = rng.choice(specials, size=where.sum())
    elif kind == 2:  # all in one grid row
        points[:, 1:3] = rng.uniform(-1, far[1:3] + 1).astype(np.float32)
    elif kind == 3:  # repeated points
        points = points[rng.integers(0, max(1, count // 10), size=count)] if count else points
    np.seterr(invalid="ignore")  # floor of NaN coordinates
    orders = {
        "given": lambda p: p,
        "rows ascending": lambda p: p[np.lexsort((p[:, 0], np.floor(p[:, 1]), np.floor(p[:, 2])))],
        "rows descending": lambda p: p[np.lexsort((p[:, 0], np.floor(p[:, 1]), np.floor(p[:, 2])))[::-1]],
    }
    order = list(orders)[rng.integers(len(orders))]
    points = orders[order](points)
    if order != "given" and count > 4 and rng.random() < 0.5:  # partly sorted: a few swapped pairs
        swaps = rng.integers(0, count, size=(max(1, count // 1000), 2))
        points[swaps[:, 0]], points[swaps[:, 1]] = points[swaps[:, 1]].copy(), points[swaps[:, 0]].copy()
    return torch.from_numpy(np.ascontiguousarray(points))


def colliding_nans(grid, points):
    """[Np, C] mask of results to whose computation two or more NaNs may
    come: from the coordinates, the eight neighbours, or infinite and huge
    values whose products with zero or sums of opposite signs make one."""
    grid, points = grid.numpy(), points.numpy()
    nz, ny, nx = grid.shape[1:]
    sources = np.zeros((len(points), grid.shape[0]), dtype=np.int64)
    lower, upper = [], []
    for axis, extent in enumerate((nx, ny, nz)):
        v = points[:, axis]
        with np.errstate(invalid="ignore"):
            i = np.trunc(np.clip(np.nan_to_num(v, nan=0.0), -(2.0**31), 2.0**31 - 128)).astype(np.int64)
        lower.append(np.clip(i, 0, extent - 1))
        upper.append(np.clip(i + 1, 0, extent - 1))
        sources += ~np.isfinite(v)[:, None]
    for z in (lower[2], upper[2]):
        for y in (lower[1], upper[1]):
            for x in (lower[0], upper[0]):
                sample = grid[:, z, y, x].T
                sources += ~np.isfinite(sample) | (np.abs(sample) > 1e38)
    return sources >= 2


MCUBES_VALUES = np.array([0.0, 0.999996, 1.0, 1.000004, 2.0], dtype=np.float32)
MCUBES_LEVELS = [1.0, 0.5, 0.0, 1e-5, np.nan, np.inf, -np.inf, 3e38, -3e38]


def random_volume(rng):
    """A volume of extents 1 to 70 and a level: samples quantised onto the
    level and values within the snapping tolerance of it, or normal, either
    mixed with NaN payloads, infinities and huge values."""
    shape = tuple(int(n) for n in rng.choice([1, 2, 3, 5, 17, 63, 64, 65, 70], size=3))
    if rng.random() < 0.5:
        vol, level = rng.choice(MCUBES_VALUES, size=shape), 1.0
    else:
        vol, level = rng.standard_normal(shape, dtype=np.float32), float(rng.choice(MCUBES_LEVELS))
    if rng.random() < 0.4:
        where = rng.random(shape) < rng.choice([0.01, 0.2])
        specials = np.concatenate([nan_with_payload(rng, 16), SPECIAL])
        vol[where] = rng.choice(specials, size=int(where.sum()))
    return torch.from_numpy(np.ascontiguousarray(vol, dtype=np.float32)), level


def mcubes_volumes(rng, count):
    """(name, volume, level) of each volume compared."""
    for name, (make, n) in benchmark_volumes(256).items():
        yield name, make(n), 0.0
    # Arrays of vertices and of faces either side of 2 MiB, where they become
    # mappings of their own.
    for n in (48, 64, 80, 96, 112, 128):
        yield f"noisy {n}^3", noisy(n), 0.0
    for case in range(count):
        yield (f"random {case}", *random_volume(rng))


def compare_mcubes(baseline, args):
    rng = np.random.default_rng(args.seed)
    volumes = vertices = faces = 0
    for name, vol, level in mcubes_volumes(rng, args.cases):
        ours = tessavox_module.mcubes_cpu(vol, level)
        theirs = baseline.mcubes_cpu(vol, level)
        for label, a, b in zip(("vertices", "faces"), ours, theirs, strict=True):
            if a.shape != b.shape or not torch.equal(a.view(torch.int32), b.view(torch.int32)):
                sys.exit(f"mcubes_cpu on {name} {list(vol.shape)} at level {level}: the {label} differ")
        volumes += 1
        vertices += len(ours[0])
        faces += len(ours[1])
    print(
        f"mcubes_cpu: {volumes} volumes, {vertices} vertices and {faces} faces: "
        f"all equal to {args.baseline} bit for bit"
    )


def compare_grid_interp(baseline, args):
    rng = np.random.default_rng(args.seed)
    compared = nans = payloads = 0
    for case in range(args.cases):
        grid = make_grid(rng)
        count = int(rng.choice(COUNTS)) if case % 4 else int(rng.integers(0, 5000))
        points = make_points(rng, grid, count)
        ours = tessavox_module.grid_interp_cpu(grid, points)
        theirs = baseline.grid_interp_cpu(grid, points)
        if ours.shape != theirs.shape:
            sys.exit(f"case {case}: shape {list(ours.shape)} instead of {list(theirs.shape)}")
        differ = (ours.view(torch.int32) != theirs.view(torch.int32)).numpy()
        both_nan = (ours.isnan() & theirs.isnan()).numpy()
        if differ.any() and not (both_nan[differ] & colliding_nans(grid, points)[differ]).all():
            sys.exit(f"case {case} differs: grid {list(grid.shape)}, points {list(points.shape)}")
        compared += ours.numel()
        nans += int(both_nan.sum())
        payloads += int(differ.sum())
    print(
        f"grid_interp_cpu: {args.cases} cases, {compared} values, {nans} of them NaN: "
        f"all equal to {args.baseline} bit for bit but {payloads} NaNs of another payload where NaNs collide"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", default="main", help="git revision, or a tessavox_module file or directory")
    parser.add_argument("--cases", type=int, default=400)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--function", choices=["mcubes_cpu", "grid_interp_cpu"], help="compare only this one")
    args = parser.parse_args()
    baseline = baseline_module(args.baseline)
    if args.function in (None, "mcubes_cpu"):
        compare_mcubes(baseline, args)
    if args.function in (None, "grid_interp_cpu"):
        compare_grid_interp(baseline, args)


if __name__ == "__main__":
    main()
