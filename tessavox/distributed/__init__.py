"""Iso-surfaces of volumes larger than one machine: chunked meshing on Dask,
stitched into exactly the mesh of the whole volume.

The volume is cut into blocks (the chunks of a dask array, or blocks of a
given shape). Each block is read with a ghost layer of samples from its
neighbours (one on the high side; one below and two above for normals), cut
by the task that reads each chunk, and meshed on its own: only the cells whose lowest corner lies in the block give
triangles, and every vertex is placed from its index in the whole volume, so
that it is the whole volume's vertex bit for bit. A block owns the vertices
of the edges whose lower sample lies in it; the others it references are
owned by the neighbours above it, which publish the keys of the vertices on
their low faces. The graph, one Dask layer per stage (see ``graph``):

    each chunk read once, its neighbours' ghost pieces cut from it -> one
    meshing task per block (its mesh stays where it was made) -> its counts
    and a summary (the keys on its low faces) -> a prefix sum of the counts
    -> one renumbering task per block, which reads its own mesh and its
    neighbours' summaries only, and returns its part of the mesh or writes
    it into one PLY file at offsets known from the prefix sums. Fragments
    (one file per block) need no numbering.

The tasks run on the caller's Dask scheduler: the active
``distributed.Client``, else the one Dask is configured with.

This module runs the graph that ``graph`` builds; ``blocks`` cuts, reads
and meshes the blocks, ``stitch`` (which imports nothing from Dask) numbers
and joins their meshes, ``writers`` writes them. Their helpers keep their
leading underscores across these modules, private to the package; the tasks
Dask shows are named after their stages (``tessavox-mesh``, ...).
"""

import os
import sys
from typing import Literal

import numpy as np
import torch

from .. import _native
from .._arguments import (
    INSIDE_CHOICES,
    as_flag,
    as_index_dtype,
    as_level,
    as_triple,
    check_choice,
    check_placement,
    check_three_dimensional,
    compute_dtype,
    round_to,
)
from .blocks import OmeLevel, _as_block_shape, _merged_chunks, _spans, ome_level, open_volume
from .graph import collected, fragments_stage, mesh_stages, numbering_stages, ply_stages, renumbering_stage
from .stitch import Surface, _gathered, numpy_index_dtype
from .writers import MeshFile, _create_ply, _output_path, _replace_with, write_fragments_folder

__all__ = ["marching_cubes", "open_volume", "ome_level", "MeshFile", "OmeLevel"]

ORDERS = ("block", "volume")
# torch's threads for each meshing task: the scheduler runs tasks side by
# side on its own threads or processes, one per core.
TASK_THREADS = 1


def marching_cubes(
    volume,
    level: float = 0.0,
    *,
    spacing=None,
    origin=None,
    inside: Literal["below", "above"] = "below",
    normals: bool = False,
    block: int | tuple[int, int, int] | None = None,
    output: str | os.PathLike | None = None,
    order: Literal["block", "volume"] = "block",
    index_dtype: torch.dtype = torch.int64,
    progress: bool = False,
    scale: int = 0,
):
    """Extracts the iso-surface of a chunked volume block by block on Dask.

    The mesh is the one ``tessavox.marching_cubes`` gives on the whole volume:
    the same vertices bit for bit, the same faces, normals and winding; only
    the numbering differs unless ``order="volume"``.

    Args:
        volume: a dask array, a zarr array, or the path or URL of a zarr
            store, indexed [z, y, x], of real numbers; or the root of an
            OME-Zarr image, whose level ``scale`` is meshed.
        level, inside, normals: as ``tessavox.marching_cubes``.
        spacing, origin: as ``tessavox.marching_cubes``; by default those
            of the OME-Zarr image's level (its coordinate transformations),
            else 1 and 0.
        block: the block shape (one number or (z, y, x)); by default the
            volume's chunks. A block of one sample along an axis is merged
            into its neighbour.
        output: None to return the mesh as numpy arrays (it must fit in the
            caller's memory); the path of a ``.ply`` file, written in
            parallel by the blocks' tasks at offsets known in advance; or a
            new folder (a path without extension) of fragments, one file per
            block in Neuroglancer's precomputed legacy mesh format (object
            1, float32 vertices, no normals), for meshes beyond one file.
            The workers must all see that path.
        order: ``"block"`` numbers vertices and faces block after block (in
            the order of the block grid, each block's in the whole volume's
            order), a function of the volume, the level and the block shape
            alone; ``"volume"`` numbers them as ``tessavox.marching_cubes``
            does (returned arrays only).
        index_dtype: the returned faces' dtype, ``torch.int64`` or
            ``torch.int32`` (as ``tessavox.marching_cubes``); a file's faces
            take its format's own.
        progress: show Dask's progress bar on standard error.
        scale: the level of an OME-Zarr image (0, the finest, by default).

    Returns:
        ``(vertices, faces)`` as numpy arrays, and ``normals`` with
        ``normals=True``; a ``MeshFile`` when writing a file or fragments.

    Raises:
        ValueError, TypeError: for arguments refused before any work.
        OSError: for a store that cannot be read or a file that cannot be
            written; nothing is left at ``output`` then.
    """
    check_choice("order", order, ORDERS)
    check_choice("inside", inside, INSIDE_CHOICES)
    normals = as_flag("normals", normals)
    progress = as_flag("progress", progress)
    index_dtype = as_index_dtype(index_dtype)
    if order == "volume" and output is not None:
        raise ValueError('order="volume" renumbers the returned arrays; a file is written in block order')
    placement = ome_level(volume, scale) if isinstance(volume, str | os.PathLike) else None
    check_scale(scale, placement)
    if placement is not None:
        volume = placement.path
        spacing = placement.spacing if spacing is None else spacing
        origin = placement.origin if origin is None else origin
    spacing = (1.0, 1.0, 1.0) if spacing is None else spacing
    origin = (0.0, 0.0, 0.0) if origin is None else origin
    array = open_volume(volume)
    check_three_dimensional(array.shape)
    # The dtype the samples are compared in, from an empty array of theirs;
    # numpy refuses anything but real numbers and booleans there.
    dtype = compute_dtype(_native.tensor_from_numpy(np.zeros(0, array.dtype), "volume").dtype)
    spacing = as_triple("spacing", spacing, positive=True)
    origin = as_triple("origin", origin, positive=False)
    check_placement(spacing, origin, array.shape, dtype)
    level = round_to(as_level(level), dtype)
    surface = Surface(tuple(array.shape), dtype, level, spacing, origin, inside, normals, index_dtype)

    if output is not None:
        output = _output_path(output, surface)
    if block is not None:
        array = array.rechunk(_as_block_shape(block))
    array = array.rechunk(tuple(_merged_chunks(chunks) for chunks in array.chunks))
    if min(array.shape) < 2:
        return _empty_result(surface, output)

    _set_workers_allocator()
    spans = _spans(array, surface.normals)
    stages, meshes, stats = mesh_stages(array, surface, spans, TASK_THREADS)
    count = len(spans)
    if output is not None and output.suffix == "":
        return _write_fragments(output, stages, meshes, stats, progress)
    numbering = numbering_stages(stages, meshes, stats, surface)
    if output is None:
        parts = renumbering_stage(stages, meshes, numbering, surface, order)
        results = _compute(collected(stages, [(parts, f) for f in range(count)], [parts]), progress)
        return _gathered(results, surface, order)

    stats_of_blocks = []

    def write(temporary):
        writes = ply_stages(stages, meshes, numbering, surface, str(temporary))
        keys = [(writes, f) for f in range(count)] + [(stats, f) for f in range(count)]
        results = _compute(collected(stages, keys, [writes, stats], salt=(str(temporary),)), progress)
        stats_of_blocks.extend(results[count:])

    _replace_with(output, write)
    return MeshFile.of_blocks(output, stats_of_blocks)


def check_scale(scale, placement):
    """Refuses a level other than 0 of a volume that is not an OME-Zarr image."""
    if scale != 0 and placement is None:
        raise ValueError(f"scale: the level of an OME-Zarr image, given for a volume that is not one, got {scale}")


def _compute(collection, progress):
    """Computes ``collection`` on the caller's scheduler, with Dask's
    progress bar when asked: the distributed one on a distributed client."""
    import dask

    if not progress:
        return dask.compute(collection)[0]
    client = _current_client()
    if client is None:
        from dask.diagnostics import ProgressBar

        with ProgressBar(out=sys.stderr):
            return dask.compute(collection)[0]
    import distributed

    future = client.compute(collection)
    distributed.progress(future)
    return future.result()


def _set_workers_allocator():
    """On a distributed client, has every worker (and every worker that
    joins later) keep its freed chunks for the next ones."""
    client = _current_client()
    if client is not None:
        from .worker import AllocatorPlugin

        client.register_plugin(AllocatorPlugin(), name=AllocatorPlugin.name)


def _current_client():
    """The distributed client Dask computes on, or None for a local scheduler."""
    import dask

    scheduler = dask.config.get("scheduler", None)
    if hasattr(scheduler, "gather"):
        return scheduler
    if scheduler not in (None, "dask.distributed", "distributed"):
        return None
    try:
        from distributed import get_client

        return get_client()
    except (ImportError, ValueError):
        return None


def _write_fragments(output, stages, meshes, stats, progress):
    """One fragment file per block that holds triangles, in Neuroglancer's
    precomputed legacy mesh format (object 1), written into a new folder
    that is renamed to ``output`` once complete."""
    count = len(stages.spans)
    stats_of_blocks = []

    def write(temporary):
        names = fragments_stage(stages, meshes, str(temporary))
        keys = [(names, f) for f in range(count)] + [(stats, f) for f in range(count)]
        results = _compute(collected(stages, keys, [names, stats], salt=(str(temporary),)), progress)
        stats_of_blocks.extend(results[count:])
        return [name for name in results[:count] if name is not None]

    write_fragments_folder(output, write)
    return MeshFile.of_blocks(output, stats_of_blocks)


def _empty_result(surface, output):
    dtype = np.dtype(str(surface.dtype).removeprefix("torch."))
    vertices, faces = np.zeros((0, 3), dtype), np.zeros((0, 3), numpy_index_dtype(surface))
    if output is not None and output.suffix == "":
        write_fragments_folder(output, lambda temporary: [])
        return MeshFile.of_blocks(output, [])
    if output is not None:
        _replace_with(output, lambda path: _create_ply(path, [0], [0], surface))
        return MeshFile.of_blocks(output, [])
    return (vertices, faces) if not surface.normals else (vertices, faces, np.zeros((0, 3), dtype))
