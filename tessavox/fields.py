"""Iso-surfaces of callables (signed distance functions, neural fields),
meshed brick by brick without a grid of the whole volume.

The field is sampled on the grid ``tessavox.marching_cubes`` would mesh: the
sample (i, j, k) lies at ``origin + index * spacing`` per axis, computed in
the sample dtype as two roundings (the product, then the sum) from the origin
and spacing rounded to that dtype, with ``spacing = (x1 - x0) / (n - 1)``.
The grid is cut into bricks of ``brick`` cells per axis. With a Lipschitz
bound, an octree of boxes from coarse to fine rules out the boxes that cannot
hold the level; each remaining brick is evaluated with the ghost samples its
cells (and its normals) read, and meshed by the native mesher as a block of
the whole grid, so that its vertices and edge keys are the whole grid's. The
bricks are welded by ``tessavox.distributed.stitch``, as the chunked path
welds its blocks.
"""

import math
import os
import tempfile
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Literal, NamedTuple

import numpy as np
import torch

from . import _native
from ._arguments import INSIDE_CHOICES, as_flag, as_level, as_triple, check_choice, check_placement, round_to
from ._edges import to_world
from ._native import NativeForm
from .distributed.stitch import (
    BlockMesh,
    BlockSummary,
    Surface,
    _block_stats,
    _neighbours,
    _prefix_sums,
    _stitched_at_once,
    _summary,
)
from .distributed.writers import MeshFile, _create_ply, _output_path, _replace_with, _write_block

ORDERS = ("volume", "block")
DTYPES = (torch.float32, torch.float64)
DEFAULT_BRICK = 32
# Cells per axis of the octree's smallest boxes, inside bricks: only the
# samples of the kept ones are evaluated.
LEAF = 2
# Bricks whose octree is continued at once below the brick size.
BRICKS_PER_DESCENT = 256
# Covered bricks whose samples to evaluate are worked out at once.
BRICKS_PER_COVER_PASS = 64
# What _mesh_brick returns for a covered brick whose mesh needs its every sample.
MESH_WHOLE = "mesh whole"
CPU = torch.device("cpu")
# Ghost samples (below, above) a brick reads along each axis: its cells need
# the sample above them, the normals of its vertices the gradient at both
# ends of their edges (central differences).
GEOMETRY_GHOSTS = (0, 1)
NORMALS_GHOSTS = (1, 2)
# Points evaluated per group of bricks (at least 16 batches): a group's
# points, values and meshes are what is in flight at once.
GROUP_BATCHES = 16
GROUP_POINTS = 2**20
# The pruning test's margin for rounding, relative to L times the half
# diagonal and, in units of the dtype's epsilon, to the values compared.
MARGIN_RELATIVE = 2.0**-10
MARGIN_EPSILONS = 64


@dataclass
class FieldStats:
    """What a call of ``mesh_function`` evaluated, updated as it works."""

    dense_evaluations: int  # samples in the whole grid
    bricks: int  # in the whole grid of bricks
    evaluations: int = 0  # points f was asked for, padding excluded (brick samples, octree centres, gradients)
    calls: int = 0  # calls of f, each of exactly ``batch`` points
    bricks_evaluated: int = 0
    bricks_with_surface: int = 0

    @property
    def fraction(self) -> float:
        """Evaluations as a fraction of the dense grid's."""
        return self.evaluations / self.dense_evaluations


class _Brick(NamedTuple):
    """A brick's place: its index in the grid of bricks, the samples it owns
    [start, stop) and those it reads [read_start, read_stop), (z, y, x), and
    what the octree learnt inside it."""

    index: tuple[int, int, int]
    start: tuple[int, int, int]
    stop: tuple[int, int, int]
    read_start: tuple[int, int, int]
    read_stop: tuple[int, int, int]
    cover: "_Cover | None"  # None: every sample it reads is evaluated


class _Cover:
    """What the octree learnt inside a brick: the first cells (z, y, x) of
    the boxes of ``leaf`` cells it keeps, and the boxes it ruled out below
    the brick size (first cells, sizes, f at their centres)."""

    def __init__(self, leaves, leaf, pruned_lows, pruned_sizes, pruned_values):
        self.leaves = leaves
        self.leaf = leaf
        self.pruned_lows = pruned_lows
        self.pruned_sizes = pruned_sizes
        self.pruned_values = pruned_values


class _Grid:
    """The sample grid: its shape (z, y, x), spacing and origin (x, y, z) as
    Python floats, and the sample coordinates along each axis in ``dtype``."""

    def __init__(self, bounds, resolution, dtype, device):
        low, high = bounds
        self.shape = tuple(reversed(resolution))
        self.spacing = tuple((b - a) / (n - 1) for a, b, n in zip(low, high, resolution, strict=True))
        self.origin = tuple(low)
        self.dtype = dtype
        # origin + index * spacing, each operation rounded to dtype: the same
        # coordinates for the dense grid and for every brick.
        self.axes = [
            torch.arange(n, dtype=dtype, device=device) * round_to(s, dtype) + round_to(o, dtype)
            for n, s, o in zip(resolution, self.spacing, self.origin, strict=True)
        ]
        self.axes_host = [axis.cpu().numpy() for axis in self.axes]
        self.axes_cpu = [axis.astype(np.float64) for axis in self.axes_host]

    def points(self, start, stop):
        """The samples [start, stop) (z, y, x) as points [M, 3] (x, y, z), in
        the order of the flattened block (x fastest)."""
        x, y, z = (self.axes[a][start[2 - a] : stop[2 - a]] for a in range(3))
        size = (len(z), len(y), len(x))
        grids = (x[None, None, :].expand(size), y[None, :, None].expand(size), z[:, None, None].expand(size))
        return torch.stack(grids, dim=-1).reshape(-1, 3)


class _Field:
    """``f`` called on fixed batches of exactly ``batch`` points, its results
    checked and counted."""

    def __init__(self, f, batch, dtype, device, stats, *, gradients):
        self.f = f
        self.batch = batch
        self.dtype = dtype
        self.device = device
        self.stats = stats
        # Whether f's values carry gradients, learnt from its first call when
        # the caller has gradients enabled; the other calls run without them.
        self.differentiable = None if gradients else False

    def __call__(self, points, track_gradients=False):
        """f's values at points [M, 3]: [M], without gradients unless asked."""
        count = len(points)
        values = []
        for first in range(0, count, self.batch):
            chunk = points[first : first + self.batch]
            real = len(chunk)
            if real < self.batch:
                # Padding by the last point: a point inside the bounds, whose
                # value is computed and dropped.
                chunk = torch.cat([chunk, chunk[-1:].expand(self.batch - real, 3)])
            values.append(self._call(chunk, track_gradients)[:real])
            self.stats.evaluations += real
        if not values:
            return torch.zeros(0, dtype=self.dtype, device=self.device)
        return torch.cat(values)

    def _call(self, chunk, track_gradients):
        learning = self.differentiable is None
        with torch.set_grad_enabled(track_gradients or learning):
            values = self.f(chunk)
        self.stats.calls += 1
        _check_values(values, self.batch, self.dtype, self.device)
        if self.differentiable is None:
            self.differentiable = learning and values.requires_grad
        return values if track_gradients else values.detach()


def mesh_function(
    f: Callable[[torch.Tensor], torch.Tensor],
    bounds: Sequence[Sequence[float]],
    resolution: int | Sequence[int],
    level: float = 0.0,
    *,
    inside: Literal["below", "above"] = "below",
    lipschitz: float | None = None,
    normals: bool = False,
    batch: int = 65536,
    brick: int | None = None,
    device: torch.device | str | None = None,
    dtype: torch.dtype = torch.float32,
    order: Literal["volume", "block"] | None = None,
    output: str | os.PathLike | None = None,
    progress: Callable[[FieldStats], None] | None = None,
):
    """Extracts the iso-surface ``f == level`` of a callable, brick by brick.

    The mesh equals, bit for bit, ``tessavox.marching_cubes`` of the dense grid
    of f's values (``sample_field`` gives it) with the spacing and origin of
    that grid: vertices, faces (in the same order with ``order="volume"``) and
    normals, while no array of the whole grid is allocated.

    Args:
        f: maps points [M, 3] (x, y, z in world units, ``dtype``, on
            ``device``) to values [M] of the same dtype and device: a
            ``torch.nn.Module`` or any callable. It is always called with
            exactly ``batch`` points (the last batch padded, its padding
            dropped), so that a value depends on its point and not on how
            the points are grouped (a matrix product's blocking changes its
            bits with the number of rows). A value must not depend on the
            other points of its batch.
        bounds: ``((x0, y0, z0), (x1, y1, z1))``, the first and last samples
            along each axis, with x1 > x0 and so on.
        resolution: samples per axis, one number or three (x, y, z), each at
            least 2. The spacing is ``(x1 - x0) / (nx - 1)``.
        level, inside, normals: as ``tessavox.marching_cubes``; NaN values are
            meshed as it meshes NaN samples (never below the level).
        lipschitz: a bound L on |grad f| (1 for a true signed distance): a box
            whose centre value c satisfies ``|c - level| > L * half its
            diagonal`` (plus a margin for rounding) cannot hold the level and
            is skipped, from coarse boxes to bricks, so that evaluations grow
            with the surface's area. A bound that is too small loses surface
            silently; None evaluates every brick, exact for any f.
        batch: the points of every call of f, at least 1.
        brick: cells per brick along each axis (32 by default).
        device: where f is evaluated and the bricks meshed; by default
            the device of f's parameters, else the CPU.
        dtype: of the points, values and vertices: float32 or float64.
        order: ``"volume"`` (the default for returned arrays) numbers
            vertices and faces as ``tessavox.marching_cubes`` does;
            ``"block"`` (the default and only choice for a file) brick after
            brick, each brick's in the grid's order, without the final sort.
        output: None to return the mesh; the path of a ``.ply`` file, written
            brick by brick at known offsets (block order), for meshes larger
            than the returned arrays would allow.
        progress: a callable ``progress(stats)`` called with a ``FieldStats``
            as the work advances and once at the end; its ``evaluations`` and
            ``calls`` count f's work.

    Returns:
        ``(vertices, faces)`` on ``device``, and ``normals`` with
        ``normals=True``, as ``tessavox.marching_cubes`` returns them; a
        ``tessavox.distributed.MeshFile`` when writing a file. When f's values
        carry gradients (its parameters require them and gradients are
        enabled), the vertices carry gradients to them: each vertex is
        recomputed from f at its edge's two ends, ``t = (level - f(a)) /
        (f(b) - f(a))``, with its value unchanged.
    """
    device = _as_device(_parameters_device(f) if device is None else device)
    return mesh_field(
        _native.for_device(device),
        f,
        bounds,
        resolution,
        level,
        inside=inside,
        lipschitz=lipschitz,
        normals=normals,
        batch=batch,
        brick=brick,
        device=device,
        dtype=dtype,
        order=order,
        output=output,
        progress=progress,
    )


def mesh_field(
    form: NativeForm,
    f,
    bounds,
    resolution,
    level=0.0,
    *,
    inside="below",
    lipschitz=None,
    normals=False,
    batch=65536,
    brick=None,
    device=CPU,
    dtype=torch.float32,
    order=None,
    output=None,
    progress=None,
):
    """``mesh_function`` on the native functions of ``form`` (the emulated
    device in tests), on ``device``."""
    _check_callable("f", f)
    bounds = _as_bounds(bounds)
    resolution = _as_resolution(resolution)
    level = as_level(level)
    check_choice("inside", inside, INSIDE_CHOICES)
    lipschitz = _as_lipschitz(lipschitz)
    normals = as_flag("normals", normals)
    batch = _as_count("batch", batch)
    brick = DEFAULT_BRICK if brick is None else _as_count("brick", brick)
    _check_dtype(dtype)
    if order is None:
        order = "volume" if output is None else "block"
    check_choice("order", order, ORDERS)
    _check_callable_or_none("progress", progress)
    if order == "volume" and output is not None:
        raise ValueError('order="volume" renumbers the returned arrays; a file is written in block order')

    grid = _Grid(bounds, resolution, dtype, device)
    check_placement(grid.spacing, grid.origin, grid.shape, dtype)
    level = round_to(level, dtype)
    surface = Surface(grid.shape, dtype, level, grid.spacing, grid.origin, inside, normals)
    if output is not None:
        output = _ply_path(output, surface)
    brick_grid = tuple(math.ceil((n - 1) / brick) for n in grid.shape)
    stats = FieldStats(math.prod(grid.shape), math.prod(brick_grid))
    field = _Field(f, batch, dtype, device, stats, gradients=torch.is_grad_enabled())

    kept = _kept_bricks(field, grid, level, lipschitz, brick, brick_grid, progress)
    # The octree continues inside a few bricks at a time: its boxes at the
    # finest levels are as many as the surface's cells.
    chunks = (
        _covered(field, grid, level, lipschitz, brick, brick_grid, kept[first : first + BRICKS_PER_DESCENT], progress)
        for first in range(0, len(kept), BRICKS_PER_DESCENT)
    )
    if output is None:
        meshes = _meshed_bricks(form, field, grid, surface, chunks, brick, brick_grid, progress, lambda mesh: mesh)
        if progress is not None:
            progress(stats)
        return _returned_mesh(field, grid, surface, meshes, order)
    spill = _Spill(Path(output).parent, surface)
    try:
        meshes = _meshed_bricks(form, field, grid, surface, chunks, brick, brick_grid, progress, spill.keep)
        if progress is not None:
            progress(stats)
        return _write_ply(output, meshes, brick_grid, surface, spill)
    finally:
        spill.close()


class _Meshed(NamedTuple):
    """A brick's mesh as kept until all bricks are meshed (a BlockMesh, or
    where it lies in a spill file), and what stitching needs of it in memory:
    its summary, the keys of the vertices it references but does not own,
    and its counts (owned vertices, faces)."""

    brick: _Brick
    mesh: "BlockMesh | _Spilled"
    summary: BlockSummary
    foreign_keys: np.ndarray
    counts: tuple[int, int]


def _meshed_bricks(form, field, grid, surface, chunks, brick, brick_grid, progress, keep):
    """The meshes of the bricks of ``chunks`` (lists of (index, cover)) that
    hold triangles, as _Meshed in the order of the brick grid, each mesh as
    ``keep(mesh)`` returns it."""
    meshes = {}
    whole, again = set(), set()

    def mesh(covered):
        whole.update(index for index, cover in covered if cover is None)
        bricks = [_brick_at(index, cover, brick, grid.shape, surface.normals) for index, cover in covered]
        found, redo = _mesh_bricks(form, field, grid, surface, bricks, brick, progress)
        for b, block in found:
            counts = (int(block.owned.sum()), len(block.faces))
            summary = _summary(block, b, surface)
            meshes[b.index] = _Meshed(b, keep(block), summary, block.keys[~block.owned], counts)
        again.update(redo)

    for covered in chunks:
        mesh(covered)
    while True:
        # A box ruled out though f crosses the level in it (NaN values, or a
        # bound below f's) shows as a vertex on a sample left unevaluated, or
        # as a vertex a meshed neighbour references that its owner did not
        # make: those bricks are meshed again, whole, so that the mesh stays
        # welded.
        owners = _owners_of_missing_vertices(meshes.values(), brick, brick_grid, grid.shape)
        redo = sorted((owners | again) - whole)
        again.clear()
        if not redo:
            break
        for index in redo:
            meshes.pop(index, None)
        mesh([(index, None) for index in redo])
    in_order = sorted(meshes, key=lambda i: np.ravel_multi_index(i, brick_grid))
    return [meshes[index] for index in in_order]


class _Spilled(NamedTuple):
    """Where a brick's mesh lies in a spill file, and its measures."""

    offset: int
    vertices: int  # owned or not
    faces: int
    stats: tuple


class _Spill:
    """Bricks' meshes written to an unnamed temporary file as they are made
    and read back one at a time, so that a mesh written to a file is never
    held whole in memory: its numbering needs every brick's counts first."""

    def __init__(self, folder, surface):
        self.file = tempfile.TemporaryFile(dir=folder)
        self.surface = surface
        self.scalar = np.dtype(np.float64 if surface.dtype == torch.float64 else np.float32)

    def keep(self, mesh):
        offset = self.file.seek(0, os.SEEK_END)
        arrays = [mesh.vertices, mesh.faces, mesh.keys, mesh.owned]
        if self.surface.normals:
            arrays.append(mesh.normals)
        for array in arrays:
            self.file.write(np.ascontiguousarray(array).tobytes())
        return _Spilled(offset, len(mesh.keys), len(mesh.faces), _block_stats(mesh, self.surface))

    def load(self, spilled, owned_count):
        self.file.seek(spilled.offset)
        layout = [
            (self.scalar, (spilled.vertices, 3)),
            (np.int32, (spilled.faces, 3)),
            (np.int64, (spilled.vertices,)),
            (np.bool_, (spilled.vertices,)),
        ]
        if self.surface.normals:
            layout.append((self.scalar, (owned_count, 3)))
        arrays = []
        for dtype, shape in layout:
            size = math.prod(shape) * np.dtype(dtype).itemsize
            arrays.append(np.frombuffer(self.file.read(size), dtype=dtype).reshape(shape))
        vertices, faces, keys, owned = arrays[:4]
        return BlockMesh(vertices, arrays[4] if self.surface.normals else None, faces, keys, owned)

    def close(self):
        self.file.close()


def sample_field(
    f: Callable[[torch.Tensor], torch.Tensor],
    bounds: Sequence[Sequence[float]],
    resolution: int | Sequence[int],
    *,
    batch: int = 65536,
    device: torch.device | str | None = None,
    dtype: torch.dtype = torch.float32,
) -> tuple[torch.Tensor, tuple[float, float, float], tuple[float, float, float]]:
    """The dense grid of f's values that ``mesh_function`` meshes, evaluated
    the same way (fixed batches of ``batch`` points, in the grid's flat
    order): ``(volume [nz, ny, nx], spacing, origin)``, to pass to
    ``tessavox.marching_cubes(volume, level, spacing=spacing, origin=origin)``.
    It allocates the whole grid: a reference for small resolutions."""
    _check_callable("f", f)
    bounds = _as_bounds(bounds)
    resolution = _as_resolution(resolution)
    batch = _as_count("batch", batch)
    _check_dtype(dtype)
    device = _as_device(_parameters_device(f) if device is None else device)
    grid = _Grid(bounds, resolution, dtype, device)
    field = _Field(f, batch, dtype, device, FieldStats(math.prod(grid.shape), 0), gradients=False)
    values = field(grid.points((0, 0, 0), grid.shape))
    return values.reshape(grid.shape), grid.spacing, grid.origin


def _kept_bricks(field, grid, level, lipschitz, brick, brick_grid, progress):
    """The first cells (z, y, x) of the bricks that may hold the level, in the
    order of the brick grid: [K, 3]. Every brick without a Lipschitz bound;
    else those that an octree of boxes from coarse to fine keeps."""
    if lipschitz is None:
        return np.array(list(np.ndindex(*brick_grid)), dtype=np.int64).reshape(-1, 3) * brick
    top = brick * 2 ** max(math.ceil(math.log2(max(brick_grid))), 0)
    kept, _ = _descend(field, grid, level, lipschitz, np.zeros((1, 3), dtype=np.int64), top, brick, progress)
    flat = np.ravel_multi_index(tuple((kept // brick).T), brick_grid)
    return kept[np.argsort(flat)]


def _descend(field, grid, level, lipschitz, boxes, size, smallest, progress):
    """The boxes of ``smallest`` cells that the pruning test keeps, halving
    ``boxes`` of ``size`` cells level by level, and those it rules out below
    ``size`` as (first cells, sizes, centre values)."""
    cells = np.array(grid.shape) - 1
    corners = np.array(list(np.ndindex(2, 2, 2)), dtype=np.int64)
    pruned = []
    while True:
        keep, values = _may_hold_level(field, grid, boxes, size, level, lipschitz)
        pruned.append((boxes[~keep], np.full(int((~keep).sum()), size), values[~keep]))
        boxes = boxes[keep]
        if progress is not None:
            progress(field.stats)
        if size == smallest:
            break
        size //= 2
        boxes = (boxes[:, None, :] + size * corners[None]).reshape(-1, 3)
        boxes = boxes[(boxes < cells).all(axis=1)]
    return boxes, [np.concatenate(column) for column in zip(*pruned, strict=True)]


def _leaf_size(brick):
    """The octree's smallest boxes inside bricks: halves of ``brick`` down to LEAF cells."""
    leaf = brick
    while leaf % 2 == 0 and leaf // 2 >= LEAF:
        leaf //= 2
    return leaf


def _covered(field, grid, level, lipschitz, brick, brick_grid, lows, progress):
    """The bricks of first cells ``lows`` (kept at the brick size) that may
    hold the level, as (index, cover): the octree continued inside them down
    to the leaf size, or no cover when bricks are not divided."""
    indices = [tuple(int(i) for i in low // brick) for low in lows]
    leaf = _leaf_size(brick)
    if lipschitz is None or leaf == brick or not indices:
        return [(index, None) for index in indices]
    corners = np.array(list(np.ndindex(2, 2, 2)), dtype=np.int64)
    children = (lows[:, None, :] + (brick // 2) * corners[None]).reshape(-1, 3)
    children = children[(children < np.array(grid.shape) - 1).all(axis=1)]
    leaves, (pruned_lows, pruned_sizes, pruned_values) = _descend(
        field, grid, level, lipschitz, children, brick // 2, leaf, progress
    )
    leaf_owner = _sorted_by_brick(leaves, brick, brick_grid)
    pruned_owner = _sorted_by_brick(pruned_lows, brick, brick_grid)
    leaves = leaves[leaf_owner[1]]
    pruned_lows, pruned_sizes, pruned_values = (a[pruned_owner[1]] for a in (pruned_lows, pruned_sizes, pruned_values))
    wanted = np.ravel_multi_index(tuple((lows // brick).T), brick_grid)
    leaf_begin, leaf_end = (np.searchsorted(leaf_owner[0], wanted, side=side) for side in ("left", "right"))
    pruned_begin, pruned_end = (np.searchsorted(pruned_owner[0], wanted, side=side) for side in ("left", "right"))
    # A brick none of whose leaves is kept holds no crossing.
    return [
        (index, _Cover(leaves[a:b], leaf, pruned_lows[c:d], pruned_sizes[c:d], pruned_values[c:d]))
        for index, a, b, c, d in zip(indices, leaf_begin, leaf_end, pruned_begin, pruned_end, strict=True)
        if b > a
    ]


def _sorted_by_brick(lows, brick, brick_grid):
    """The flat brick numbers of boxes of first cells ``lows``, sorted, and
    the order that sorts them."""
    flat = np.ravel_multi_index(tuple((lows // brick).T), brick_grid)
    order = np.argsort(flat, kind="stable")
    return flat[order], order


def _may_hold_level(field, grid, boxes, size, level, lipschitz):
    """Which boxes of ``size`` cells, their first cells ``boxes`` [K, 3]
    (z, y, x), cannot be ruled out: [K] booleans, and f at their centres.

    A box's samples run from its first to its last sample (clipped to the
    grid). f is evaluated at the box's centre c, rounded to the dtype; every
    sample lies within h of c, h the distance from c to the farthest corner
    sample as the grid places it. With |grad f| <= L every sample's value
    lies within L * h of f(c), so none crosses the level when
    |f(c) - level| > L * h. The margin covers the rounding of f(c), of the
    comparison and of f's own evaluation: a 2^-10 share of L * h and 64
    epsilons of the dtype times |f(c)| + |level|. A NaN centre value never
    rules a box out.
    """
    low = boxes
    high = np.minimum(boxes + size, np.array(grid.shape) - 1)
    # Columns (x, y, z) from (z, y, x).
    low_world = np.stack([grid.axes_cpu[a][low[:, 2 - a]] for a in range(3)], axis=1)
    high_world = np.stack([grid.axes_cpu[a][high[:, 2 - a]] for a in range(3)], axis=1)
    centres = torch.from_numpy((low_world + high_world) / 2).to(device=field.device, dtype=grid.dtype)
    centres_world = centres.cpu().double().numpy()
    reach = np.maximum(np.abs(low_world - centres_world), np.abs(high_world - centres_world))
    half_diagonal = np.sqrt((reach**2).sum(axis=1))
    values = field(centres)
    values_double = values.cpu().double().numpy()
    epsilon = torch.finfo(grid.dtype).eps
    bound = lipschitz * half_diagonal
    margin = MARGIN_RELATIVE * bound + MARGIN_EPSILONS * epsilon * (np.abs(values_double) + abs(level))
    return ~(np.abs(values_double - level) > bound + margin), values.cpu().numpy()


def _brick_at(index, cover, brick, shape, normals):
    """The brick ``index`` of the grid: it owns the samples of its cells but
    the last layer, which the bricks above own, and the last brick of an axis
    owns the grid's last sample too."""
    below, above = NORMALS_GHOSTS if normals else GEOMETRY_GHOSTS
    start = tuple(i * brick for i in index)
    stop = tuple(n if s + brick >= n - 1 else s + brick for s, n in zip(start, shape, strict=True))
    read_start = tuple(max(s - below, 0) for s in start)
    read_stop = tuple(min(s + above, n) for s, n in zip(stop, shape, strict=True))
    return _Brick(tuple(index), start, stop, read_start, read_stop, cover)


def _mesh_bricks(form, field, grid, surface, bricks, brick_size, progress):
    """The meshes of the bricks that hold triangles, as (brick, BlockMesh) in
    the order of ``bricks``, and the indices of the covered bricks to mesh
    again whole. Groups of bricks are evaluated in turn; on the CPU each
    group is meshed on threads while the next one is evaluated."""
    threads = torch.get_num_threads() if field.device.type == "cpu" and form.name == "cpu" else 1
    results = []
    with ThreadPoolExecutor(max_workers=threads) as pool:
        pending = []
        for group in _groups(bricks, field.batch):
            samples = _evaluate_group(field, grid, group, brick_size, surface.normals)
            results += [future.result() for future in pending]
            pending = [
                pool.submit(_mesh_brick, form, grid, surface, b, values, evaluated)
                for b, (values, evaluated) in zip(group, samples, strict=True)
            ]
            field.stats.bricks_evaluated += len(group)
            if progress is not None:
                progress(field.stats)
        results += [future.result() for future in pending]
    meshed = [(brick, mesh) for brick, mesh in results if isinstance(mesh, BlockMesh)]
    field.stats.bricks_with_surface += len(meshed)
    return meshed, [brick.index for brick, mesh in results if mesh is MESH_WHOLE]


def _groups(bricks, batch):
    """``bricks`` in consecutive groups of about GROUP_BATCHES batches of
    points (or GROUP_POINTS points) each, a covered brick counted by the
    samples of its kept boxes."""
    target = max(GROUP_BATCHES * batch, GROUP_POINTS)
    group, points = [], 0
    for brick in bricks:
        group.append(brick)
        if brick.cover is None:
            points += math.prod(b - a for a, b in zip(brick.read_start, brick.read_stop, strict=True))
        else:
            points += len(brick.cover.leaves) * (brick.cover.leaf + 1) ** 3
        if points >= target:
            yield group
            group, points = [], 0
    if group:
        yield group


def _evaluate_group(field, grid, group, brick_size, normals):
    """f's values at the samples each brick of ``group`` reads, evaluated
    together in fixed batches: per brick, a tensor [dz, dy, dx] and which of
    them were evaluated (a numpy array, None for all). A brick with a cover has only the
    samples of its kept boxes evaluated; the others hold the centre value of
    a box ruled out around them (see _samples_of_covers)."""
    points, plans = [], []
    whole = [brick for brick in group if brick.cover is None]
    covered = [brick for brick in group if brick.cover is not None]
    for brick in whole:
        points.append(grid.points(brick.read_start, brick.read_stop))
    for first in range(0, len(covered), BRICKS_PER_COVER_PASS):
        part = covered[first : first + BRICKS_PER_COVER_PASS]
        evaluate, filled, starts = _samples_of_covers(part, brick_size, grid.shape, normals)
        b, *local = np.nonzero(evaluate)
        # The points gathered on the host from the same coordinates, a copy
        # of the device's.
        columns = [grid.axes_host[a][local[2 - a] + starts[b, 2 - a]] for a in range(3)]
        points.append(torch.from_numpy(np.stack(columns, axis=1)).to(field.device))
        plans.append((evaluate, filled, part))
    pieces = torch.split(field(torch.cat(points)), [len(p) for p in points])
    samples = {}
    for brick, piece in zip(whole, pieces[: len(whole)], strict=True):
        shape = tuple(b - a for a, b in zip(brick.read_start, brick.read_stop, strict=True))
        samples[brick.index] = (piece.reshape(shape), None)
    below = (NORMALS_GHOSTS if normals else GEOMETRY_GHOSTS)[0]
    for (evaluate, filled, part), piece in zip(plans, pieces[len(whole) :], strict=True):
        filled[evaluate] = piece.cpu().numpy()
        for b, brick in enumerate(part):
            read = tuple(
                slice(r - s + below, e - s + below)
                for r, e, s in zip(brick.read_start, brick.read_stop, brick.start, strict=True)
            )
            brick_values = torch.from_numpy(np.ascontiguousarray(filled[(b, *read)])).to(field.device)
            brick_evaluated = np.ascontiguousarray(evaluate[(b, *read)])
            samples[brick.index] = (brick_values, brick_evaluated)
    return [samples[brick.index] for brick in group]


def _samples_of_covers(bricks, brick_size, shape, normals):
    """Which samples covered bricks (of ``brick_size`` cells) must evaluate,
    and the values of the others, worked out for all of them at once as
    arrays [B, n, n, n] of the samples a whole brick reads (its ghosts
    included), and the bricks' first samples (z, y, x) minus the ghosts
    below, [B, 3]: sample (b, q) is the grid's sample starts[b] + q.

    A sample is evaluated when it is a corner of a cell of a kept box (or,
    for normals, next to one: the central differences at a vertex's edge
    ends read them). Every other sample of the brick's cells is a corner of
    cells of boxes ruled out only, whose samples all lie on the side of the
    level of the box's centre value: it holds that value, so that those
    cells give no triangles, as f's own values give none there. Samples
    outside the brick's cells (ghosts for normals, or past the grid's end)
    that are not evaluated are read by nothing and hold the nearest cell's
    value.
    """
    leaf = bricks[0].cover.leaf
    slots = brick_size // leaf
    count = len(bricks)
    start = np.array([brick.start for brick in bricks])
    cells = np.minimum(start + brick_size, np.array(shape) - 1) - start
    kept = np.zeros((count, slots, slots, slots), dtype=bool)
    owner = np.repeat(np.arange(count), [len(brick.cover.leaves) for brick in bricks])
    leaves = np.concatenate([brick.cover.leaves for brick in bricks])
    kept[(owner, *((leaves - start[owner]) // leaf).T)] = True
    pruned_owner = np.repeat(np.arange(count), [len(brick.cover.pruned_sizes) for brick in bricks])
    pruned_lows = np.concatenate([brick.cover.pruned_lows for brick in bricks])
    pruned_sizes = np.concatenate([brick.cover.pruned_sizes for brick in bricks])
    pruned_values = np.concatenate([brick.cover.pruned_values for brick in bricks])
    side = np.zeros((count, slots, slots, slots), dtype=pruned_values.dtype)
    for size in np.unique(pruned_sizes).tolist():
        chosen = pruned_sizes == size
        owners = pruned_owner[chosen]
        first = (pruned_lows[chosen] - start[owners]) // leaf
        offsets = np.indices((size // leaf,) * 3).reshape(3, -1).T
        slot = (first[:, None, :] + offsets[None]).reshape(-1, 3)
        # Boxes at the grid's far end reach past its last cells, not past the brick.
        side[(np.repeat(owners, len(offsets)), *slot.T)] = np.repeat(pruned_values[chosen], len(offsets))
    below, above = NORMALS_GHOSTS if normals else GEOMETRY_GHOSTS
    # Each sample takes the entry of its cell (the one it is the first corner
    # of); a sample past a brick's cells the last cell's value, and no flag.
    filled = _per_sample(side, leaf, (below, above), "edge")
    kept_cells = _per_sample(kept, leaf, (below, above), "constant")
    for b, axis in zip(*np.nonzero(cells < brick_size), strict=True):
        past, last = [b, slice(None), slice(None), slice(None)], [b, slice(None), slice(None), slice(None)]
        past[axis + 1] = slice(below + cells[b, axis], None)
        last[axis + 1] = slice(below + cells[b, axis] - 1, below + cells[b, axis])
        filled[tuple(past)] = filled[tuple(last)]
        kept_cells[tuple(past)] = False
    evaluate = kept_cells
    for axis in range(3):
        evaluate = _corners_near(evaluate, axis + 1, below, 1 if normals else 0)
    # Only the samples the brick reads: none before the grid's first or past its last.
    read_start = np.array([brick.read_start for brick in bricks]) - start
    read_stop = np.array([brick.read_stop for brick in bricks]) - start
    samples = np.arange(-below, brick_size + above)
    read = [(samples[None, :] >= read_start[:, a, None]) & (samples[None, :] < read_stop[:, a, None]) for a in range(3)]
    evaluate &= read[0][:, :, None, None] & read[1][:, None, :, None] & read[2][:, None, None, :]
    return evaluate, filled, start - below


def _per_sample(per_slot, leaf, ghosts, mode):
    """Per-slot arrays [B, s, s, s] repeated to one entry per cell, and padded
    by ``ghosts`` (below, above) along each axis by numpy's pad ``mode``."""
    for axis in (1, 2, 3):
        per_slot = per_slot.repeat(leaf, axis=axis)
    return np.pad(per_slot, ((0, 0), ghosts, ghosts, ghosts), mode=mode)


def _corners_near(cell_flags, axis, below, ghost):
    """Along ``axis`` of flags of cells, indexed as the samples (the first
    ``below`` of them before the brick's first cell), which samples are
    corners of a flagged cell or within ``ghost`` samples of one: sample q
    for cells q - 1 - ghost to q + ghost."""
    count = cell_flags.shape[axis]
    padded_shape = list(cell_flags.shape)
    padded_shape[axis] += 2 * (ghost + 1)
    padded = np.zeros(padded_shape, dtype=bool)
    window = [slice(None)] * cell_flags.ndim
    window[axis] = slice(ghost + 1, ghost + 1 + count)
    padded[tuple(window)] = cell_flags
    near = np.zeros_like(cell_flags)
    # Sample q (at q + below) reads cell q + d for d in [-1 - ghost, ghost].
    for shift in range(-1 - ghost, ghost + 1):
        window[axis] = slice(ghost + 1 + shift, ghost + 1 + shift + count)
        near |= padded[tuple(window)]
    return near


def _mesh_brick(form, grid, surface, brick, values, evaluated):
    """The brick's mesh as a block of the whole grid: (brick, BlockMesh) with
    its vertices in world units, (brick, None) without triangles, or (brick,
    MESH_WHOLE) when a vertex lies on an edge with a sample that was not
    evaluated (``evaluated`` False there): a box was ruled out though f
    crosses the level in it (a bound below f's, or NaN values), so the
    brick must be evaluated whole."""
    samples = _native.native_layout(values, surface.dtype)
    read_start = np.array(brick.read_start)
    core_end = np.minimum(np.array(brick.stop), np.array(grid.shape) - 1) - read_start
    vertices, faces, keys, _ = form.marching_cubes(
        samples,
        surface.level,
        surface.inside == "above",
        True,
        None,
        offset=list(brick.read_start),
        whole_shape=list(grid.shape),
        core_begin=(np.array(brick.start) - read_start).tolist(),
        core_end=core_end.tolist(),
    )
    if len(faces) == 0:
        return brick, None
    # The keys' arithmetic on the host, where the mesh is kept: a few numpy
    # operations cost less than as many small tensor operations.
    host_keys = keys.cpu().numpy()
    if evaluated is not None and not _edges_evaluated(host_keys, evaluated, brick.read_start, grid.shape):
        return brick, MESH_WHOLE
    owned = _owned(host_keys, brick.stop, grid.shape)
    world = to_world(vertices, grid.spacing, grid.origin)
    mesh_normals = None
    if surface.normals:
        # The owned vertices' edges and their neighbours lie inside the
        # samples read, so the brick's differences are the whole grid's.
        local_keys = _local_keys(host_keys[owned], grid.shape, brick.read_start, samples.shape)
        local_keys = torch.from_numpy(local_keys).to(keys.device)
        flip = surface.inside == "above"
        mesh_normals = form.vertex_normals(samples, local_keys, surface.level, list(grid.spacing), flip).cpu().numpy()
    # Local indices fit 32 bits: half the memory of the meshes held until the end.
    local_faces = faces.to(torch.int32).cpu().numpy()
    return brick, BlockMesh(world.cpu().numpy(), mesh_normals, local_faces, host_keys, owned)


def _edges_evaluated(keys, evaluated, read_start, shape):
    """Whether both ends of every edge of ``keys`` were evaluated
    (``evaluated`` a numpy array of the samples read)."""
    local_keys = _local_keys(keys, shape, read_start, evaluated.shape)
    _, ny, nx = evaluated.shape
    lower = local_keys // 3
    upper = lower + np.array([1, nx, nx * ny])[local_keys % 3]
    flat = evaluated.reshape(-1)
    return bool((flat[lower] & flat[upper]).all())


def _owners_of_missing_vertices(meshed, brick, brick_grid, shape):
    """The indices (z, y, x) of the bricks that own the vertices the
    ``meshed`` bricks reference but that no brick made (none of the bricks'
    summaries of their low faces holds them): the bricks holding the lower
    samples of their edges (the last brick of an axis holds its last
    sample)."""
    meshed = list(meshed)
    if not meshed:
        return set()
    published = np.concatenate([m.summary.low_face_keys for m in meshed])
    foreign = np.concatenate([m.foreign_keys for m in meshed])
    missing = foreign[~np.isin(foreign, published)]
    lower = np.stack(np.unravel_index(missing // 3, shape), axis=1)
    owners = np.minimum(lower // brick, np.array(brick_grid) - 1)
    return {tuple(int(i) for i in index) for index in np.unique(owners, axis=0)}


def _owned(keys, stop, shape):
    """Which vertices of edge ``keys`` the brick owns: those whose edge's
    lower sample lies below ``stop`` along every axis."""
    _, ny, nx = shape
    lower = keys // 3
    position = (lower // (ny * nx), lower // nx % ny, lower % nx)
    owned = position[0] < stop[0]
    for axis in (1, 2):
        owned &= position[axis] < stop[axis]
    return owned


def _local_keys(keys, shape, read_start, local_shape):
    """Edge keys of the whole grid as keys of the brick read from ``read_start``."""
    _, ny, nx = shape
    _, local_ny, local_nx = local_shape
    lower = keys // 3
    k, j, i = lower // (ny * nx) - read_start[0], lower // nx % ny - read_start[1], lower % nx - read_start[2]
    return 3 * ((k * local_ny + j) * local_nx + i) + keys % 3


def _stitching(meshed, brick_grid):
    """The numbering of the bricks' meshes: their neighbours above (among the
    meshed bricks, by rank), summaries, and first vertex and face numbers."""
    rank = {int(np.ravel_multi_index(m.brick.index, brick_grid)): r for r, m in enumerate(meshed)}
    neighbours = [[rank[n] for n in _neighbours(brick_grid, m.brick.index) if n in rank] for m in meshed]
    summaries = [m.summary for m in meshed]
    first_vertices, first_faces = _prefix_sums([m.counts for m in meshed])
    return neighbours, summaries, first_vertices, first_faces


def _returned_mesh(field, grid, surface, meshed, order):
    """The stitched mesh as tensors on the field's device, with gradients to
    f's parameters when its values carry them."""
    dtype, device = surface.dtype, field.device
    if not meshed:
        empty = torch.zeros((0, 3), dtype=dtype, device=device)
        faces = torch.zeros((0, 3), dtype=torch.int64, device=device)
        return (empty, faces, empty.clone()) if surface.normals else (empty, faces)
    vertices, faces, normals, keys = _stitched_at_once([m.mesh for m in meshed], surface, order)
    arrays = (vertices, faces) if normals is None else (vertices, faces, normals)
    outputs = [torch.from_numpy(array).to(device) for array in arrays]
    if field.differentiable:
        outputs[0] = _with_gradients(field, grid, surface, outputs[0], torch.from_numpy(keys).to(device))
    return tuple(outputs)


def _with_gradients(field, grid, surface, vertices, keys):
    """``vertices`` with the gradients of their places on their edges: f at
    each edge's two ends under autograd, t = (level - f(a)) / (f(b) - f(a)),
    the vertex moving by t * spacing along the edge. The values stay the
    mesher's bit for bit; a vertex on a sample (t 0 or 1, or no number) has
    no gradient, as the volume's vertices have none there."""
    nz, ny, nx = grid.shape
    axis = keys % 3
    lower = keys // 3
    k, j, i = lower // (ny * nx), lower // nx % ny, lower % nx
    low = torch.stack([grid.axes[0][i], grid.axes[1][j], grid.axes[2][k]], dim=1)
    upper = (i + (axis == 0), j + (axis == 1), k + (axis == 2))
    high = torch.stack([grid.axes[0][upper[0]], grid.axes[1][upper[1]], grid.axes[2][upper[2]]], dim=1)
    ends = field(torch.cat([low, high]), track_gradients=True)
    a, b = ends[: len(keys)], ends[len(keys) :]
    t = (surface.level - a) / (b - a)
    on_edge = (t > 0) & (t < 1)
    t = torch.where(on_edge, t, t.detach())
    step = torch.tensor(grid.spacing, dtype=vertices.dtype, device=vertices.device)[axis]
    moved = torch.zeros_like(vertices).scatter(1, axis[:, None], (t * step)[:, None])
    return vertices + (moved - moved.detach())


def _write_ply(output, meshed, brick_grid, surface, spill):
    """Writes the bricks' meshes, read back from their ``spill`` one at a
    time, into one PLY file at their offsets."""
    neighbours, summaries, first_vertices, first_faces = _stitching(meshed, brick_grid)

    def write(temporary):
        header = _create_ply(temporary, first_vertices, first_faces, surface)
        for r, m in enumerate(meshed):
            mesh = spill.load(m.mesh, m.counts[0])
            nearby = [summaries[n] for n in neighbours[r]]
            _write_block(temporary, header, mesh, r, neighbours[r], nearby, first_vertices, first_faces, surface)

    _replace_with(output, write)
    return MeshFile.of_blocks(output, [m.mesh.stats for m in meshed])


def _as_device(device):
    """``device`` as a torch.device with its index, as tensors report theirs."""
    device = torch.device(device)
    if device.type == "cuda" and device.index is None:
        return torch.device("cuda", torch.cuda.current_device())
    return device


def _parameters_device(f):
    """The device of f's first parameter or buffer, else the CPU."""
    if isinstance(f, torch.nn.Module):
        for tensor in (*f.parameters(), *f.buffers()):
            return tensor.device
    return torch.device("cpu")


def _check_values(values, batch, dtype, device):
    if not isinstance(values, torch.Tensor):
        raise TypeError(f"f must return a tensor, got {type(values).__name__}")
    if tuple(values.shape) != (batch,):
        raise ValueError(f"f must return values of shape [{batch}] for points [{batch}, 3], got {list(values.shape)}")
    if values.dtype != dtype:
        raise TypeError(f"f must return values of dtype {dtype} (the points'), got {values.dtype}")
    if values.device != device:
        raise ValueError(f"f must return values on {device} (the points' device), got {values.device}")


def _check_callable(name, value):
    if not callable(value):
        raise TypeError(f"{name} must be callable, got {type(value).__name__}")


def _check_callable_or_none(name, value):
    if value is not None and not callable(value):
        raise TypeError(f"{name} must be callable or None, got {type(value).__name__}")


def _check_dtype(dtype):
    if dtype not in DTYPES:
        raise TypeError(f"dtype must be torch.float32 or torch.float64, got {dtype!r}")


def _as_count(name, value):
    if isinstance(value, bool) or not isinstance(value, int | np.integer):
        raise TypeError(f"{name} must be a whole number, got {value!r}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, got {value}")
    return int(value)


def _as_bounds(bounds):
    """``((x0, y0, z0), (x1, y1, z1))`` as two triples of finite floats."""
    if isinstance(bounds, str | bytes) or not isinstance(bounds, Sequence | np.ndarray | torch.Tensor):
        raise TypeError(f"bounds must be ((x0, y0, z0), (x1, y1, z1)), got {bounds!r}")
    if len(bounds) != 2:
        raise ValueError(f"bounds must be two corners ((x0, y0, z0), (x1, y1, z1)), got {bounds!r}")
    low, high = as_triple("bounds[0]", bounds[0], positive=False), as_triple("bounds[1]", bounds[1], positive=False)
    for axis, a, b in zip("xyz", low, high, strict=True):
        _check_increasing(axis, a, b)
    return low, high


def _check_increasing(axis, low, high):
    if not high > low:
        raise ValueError(f"bounds must have {axis}1 > {axis}0, got {axis}0 = {low} and {axis}1 = {high}")


def _as_resolution(resolution):
    """Samples per axis (x, y, z), each at least 2."""
    sizes = (resolution,) * 3 if isinstance(resolution, int | np.integer) else resolution
    if isinstance(sizes, str | bytes) or not isinstance(sizes, Sequence | np.ndarray):
        raise TypeError(f"resolution must be a whole number or three (x, y, z), got {resolution!r}")
    if len(sizes) != 3 or not all(isinstance(n, int | np.integer) and not isinstance(n, bool) for n in sizes):
        raise TypeError(f"resolution must be a whole number or three (x, y, z), got {resolution!r}")
    if not all(n >= 2 for n in sizes):
        raise ValueError(f"resolution must be at least 2 samples per axis, got {resolution!r}")
    return tuple(int(n) for n in sizes)


def _as_lipschitz(lipschitz):
    if lipschitz is None:
        return None
    if isinstance(lipschitz, bool) or not isinstance(lipschitz, int | float | np.floating | np.integer):
        raise TypeError(f"lipschitz must be a positive number or None, got {lipschitz!r}")
    if not (0 < lipschitz < math.inf):
        raise ValueError(f"lipschitz must be positive and finite, got {lipschitz!r}")
    return float(lipschitz)


def _ply_path(output, surface):
    if Path(output).suffix.lower() != ".ply":
        raise ValueError(f"output must be the path of a .ply file, got {output}")
    return _output_path(output, surface)
