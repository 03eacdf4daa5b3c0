"""Iso-surfaces of volumes larger than one machine: chunked meshing on Dask,
stitched into exactly the mesh of the whole volume.

The volume is cut into blocks (the chunks of a dask array, or blocks of a
given shape). Each block is read with a ghost layer of samples from its
neighbours (one on the high side; one below and two above for normals), cut
from a second reading of theirs, and meshed on its own: only the cells whose lowest corner lies in the block give
triangles, and every vertex is placed from its index in the whole volume, so
that it is the whole volume's vertex bit for bit. A block owns the vertices
of the edges whose lower sample lies in it; the others it references are
owned by the neighbours above it, which publish the keys of the vertices on
their low faces. The graph:

    blocks and ghost pieces -> one meshing task per block (its mesh stays where it
    was made) -> a small summary per block (its counts, the keys on its low
    faces) -> a prefix sum of the counts -> one renumbering task per block,
    which reads its own mesh and its neighbours' summaries only, and returns
    its part of the mesh or writes it into one PLY file at offsets known
    from the prefix sums. Fragments (one file per block) need no numbering.

The tasks run on the caller's Dask scheduler: the active
``distributed.Client``, else the one Dask is configured with.

This module builds the graph; ``blocks`` cuts and reads the blocks,
``stitch`` (which imports nothing from Dask) numbers and joins their meshes,
``writers`` writes them. Their helpers keep their leading underscores
across these modules, private to the package: those that run as tasks name
the tasks Dask shows.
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
from .blocks import _as_block_shape, _blocks_with_ghosts, _merged_chunks, _mesh_block, open_volume
from .stitch import (
    Surface,
    _block_stats,
    _gathered,
    _neighbours,
    _prefix_sums,
    _renumbered,
    _summary,
    numpy_index_dtype,
)
from .writers import (
    MeshFile,
    _create_ply,
    _output_path,
    _replace_with,
    _write_block,
    _write_fragment,
    write_fragments_folder,
)

__all__ = ["marching_cubes", "open_volume", "MeshFile"]

ORDERS = ("block", "volume")


def marching_cubes(
    volume,
    level: float = 0.0,
    *,
    spacing=(1.0, 1.0, 1.0),
    origin=(0.0, 0.0, 0.0),
    inside: Literal["below", "above"] = "below",
    normals: bool = False,
    block: int | tuple[int, int, int] | None = None,
    output: str | os.PathLike | None = None,
    order: Literal["block", "volume"] = "block",
    index_dtype: torch.dtype = torch.int64,
    progress: bool = False,
):
    """Extracts the iso-surface of a chunked volume block by block on Dask.

    The mesh is the one ``tessavox.marching_cubes`` gives on the whole volume:
    the same vertices bit for bit, the same faces, normals and winding; only
    the numbering differs unless ``order="volume"``.

    Args:
        volume: a dask array, a zarr array, or the path or URL of a zarr
            store, indexed [z, y, x], of real numbers.
        level, spacing, origin, inside, normals: as ``tessavox.marching_cubes``.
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

    Returns:
        ``(vertices, faces)`` as numpy arrays, and ``normals`` with
        ``normals=True``; a ``MeshFile`` when writing a file or fragments.

    Raises:
        ValueError, TypeError: for arguments refused before any work.
        OSError: for a store that cannot be read or a file that cannot be
            written; nothing is left at ``output`` then.
    """
    import dask

    check_choice("order", order, ORDERS)
    check_choice("inside", inside, INSIDE_CHOICES)
    normals = as_flag("normals", normals)
    progress = as_flag("progress", progress)
    index_dtype = as_index_dtype(index_dtype)
    if order == "volume" and output is not None:
        raise ValueError('order="volume" renumbers the returned arrays; a file is written in block order')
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

    spans, blocks, grid = _blocks_with_ghosts(array, surface.normals)
    meshes = [
        dask.delayed(_mesh_block)(samples, pieces, span, surface)
        for (samples, pieces), span in zip(blocks, spans, strict=True)
    ]
    stats = [dask.delayed(_block_stats)(m, surface) for m in meshes]
    if output is not None and output.suffix == "":
        return _write_fragments(output, spans, meshes, stats, progress)
    summaries = [dask.delayed(_summary)(m, s, surface) for m, s in zip(meshes, spans, strict=True)]
    first_vertices, first_faces = dask.delayed(_prefix_sums, nout=2)(stats)
    neighbours = [_neighbours(grid, s.index) for s in spans]
    if output is None:
        parts = [
            dask.delayed(_renumbered)(
                mesh, flat, neighbours[flat], [summaries[n] for n in neighbours[flat]], first_vertices, surface, order
            )
            for flat, mesh in enumerate(meshes)
        ]
        return _gathered(_compute(parts, progress), surface, order)

    stats_of_blocks = []

    def write(temporary):
        header = dask.delayed(_create_ply)(temporary, first_vertices, first_faces, surface)
        writes = [
            dask.delayed(_write_block)(
                temporary,
                header,
                mesh,
                flat,
                neighbours[flat],
                [summaries[n] for n in neighbours[flat]],
                first_vertices,
                first_faces,
                surface,
            )
            for flat, mesh in enumerate(meshes)
        ]
        stats_of_blocks.extend(_compute([*writes, *stats], progress)[len(writes) :])

    _replace_with(output, write)
    return MeshFile.of_blocks(output, stats_of_blocks)


def _compute(tasks, progress):
    """Computes the delayed ``tasks`` on the caller's scheduler, with Dask's
    progress bar when asked: the distributed one on a distributed client."""
    import dask

    if not progress:
        return dask.compute(*tasks)
    client = _current_client()
    if client is None:
        from dask.diagnostics import ProgressBar

        with ProgressBar(out=sys.stderr):
            return dask.compute(*tasks)
    import distributed

    futures = client.compute(tasks)
    distributed.progress(futures)
    return client.gather(futures)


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


def _write_fragments(output, spans, meshes, stats, progress):
    """One fragment file per block that holds triangles, in Neuroglancer's
    precomputed legacy mesh format (object 1), written into a new folder
    that is renamed to ``output`` once complete."""
    import dask

    stats_of_blocks = []

    def write(temporary):
        names = [
            dask.delayed(_write_fragment)(str(temporary), mesh, span) for mesh, span in zip(meshes, spans, strict=True)
        ]
        results = _compute([*names, *stats], progress)
        stats_of_blocks.extend(results[len(names) :])
        return [name for name in results[: len(names)] if name is not None]

    write_fragments_folder(output, write)
    return MeshFile.of_blocks(output, stats_of_blocks)


def _empty_result(surface, output):
    dtype = np.dtype(str(surface.dtype).removeprefix("torch."))
    vertices, faces = np.zeros((0, 3), dtype), np.zeros((0, 3), numpy_index_dtype(surface))
    if output is not None and output.suffix == "":
        return _write_fragments(output, [], [], [], False)
    if output is not None:
        _replace_with(output, lambda path: _create_ply(path, [0], [0], surface))
        return MeshFile.of_blocks(output, [])
    return (vertices, faces) if not surface.normals else (vertices, faces, np.zeros((0, 3), dtype))
