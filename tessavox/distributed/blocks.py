"""The blocks of a chunked volume: their spans in the whole volume, the
ghost samples each reads from its neighbours, and the reading and meshing of
one block. The graph pieces are Dask's, imported where they are used."""

import os
from typing import NamedTuple

import numpy as np
import torch

from .. import _native
from .._edges import to_world
from .stitch import BlockMesh, _lower_samples

# Ghost samples (below, above) a block reads from its neighbours along each axis.
GEOMETRY_GHOSTS = (0, 1)
NORMALS_GHOSTS = (1, 2)
# A block must hold at least this many samples along each axis: the last one
# needs a cell, and the ghosts of its neighbours come from it alone.
MIN_BLOCK_SAMPLES = 2


class BlockSpan(NamedTuple):
    """A block's samples [start, stop) in the whole volume and those it reads,
    [read_start, read_stop), along each axis (z, y, x)."""

    index: tuple[int, int, int]  # in the grid of blocks
    start: tuple[int, int, int]
    stop: tuple[int, int, int]
    read_start: tuple[int, int, int]
    read_stop: tuple[int, int, int]


def open_volume(volume):
    """``volume`` as a dask array: a dask array as it is, a zarr array or
    store path read lazily.

    Raises:
        OSError: a store that cannot be read, in one line.
    """
    import dask.array as da

    if isinstance(volume, da.Array):
        return volume
    if isinstance(volume, str | os.PathLike):
        import zarr

        try:
            volume = zarr.open(os.fspath(volume), mode="r")
        except Exception as error:  # zarr raises many kinds for a store it cannot read
            raise OSError(f"{os.fspath(volume)}: cannot read a zarr array there ({_one_line(error)})") from None
        if not hasattr(volume, "shape"):
            raise OSError(f"{volume.store}: a zarr group, not an array; name the array inside it")
    if hasattr(volume, "chunks") and hasattr(volume, "shape"):
        return da.from_zarr(volume) if type(volume).__module__.startswith("zarr") else da.from_array(volume)
    raise TypeError(f"volume must be a dask array, a zarr array or a zarr store path, got {type(volume).__name__}")


def _one_line(error):
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__


def _as_block_shape(block):
    sizes = (block,) * 3 if isinstance(block, int) else tuple(block)
    if len(sizes) != 3 or not all(isinstance(s, int) and not isinstance(s, bool) and s >= 1 for s in sizes):
        raise ValueError(f"block must be a positive whole number or three of them (z, y, x), got {block!r}")
    return sizes


def _merged_chunks(chunks):
    """Chunk sizes along one axis with each run of chunks thinner than
    MIN_BLOCK_SAMPLES merged into the next one, and a thin last one into the
    one before it."""
    merged = []
    pending = 0
    for size in chunks:
        pending += size
        if pending >= MIN_BLOCK_SAMPLES:
            merged.append(pending)
            pending = 0
    if pending:
        if merged:
            merged[-1] += pending
        else:
            merged.append(pending)
    return tuple(merged)


def _blocks_with_ghosts(array, normals):
    """The blocks of ``array`` in the order of the block grid: each one's
    span, its delayed samples and the delayed ghost pieces it reads from its
    neighbours, and the shape of the grid.

    The pieces are copies cut from a second reading of each chunk, so that a
    chunk is held only by the task that meshes it: were the pieces cut from
    the same reading, every chunk would wait in memory until its neighbours
    were read and meshed, a large part of the volume at once. Reading twice
    costs one more decoding of each chunk.
    """
    import dask

    below, above = NORMALS_GHOSTS if normals else GEOMETRY_GHOSTS
    bounds = [np.concatenate([[0], np.cumsum(chunks)]).tolist() for chunks in array.chunks]
    chunks = array.to_delayed()
    second_reading = _read_again(array).to_delayed()
    grid = array.numblocks
    spans = {}
    for index in np.ndindex(*grid):
        start = tuple(bounds[a][index[a]] for a in range(3))
        stop = tuple(bounds[a][index[a] + 1] for a in range(3))
        read_start = tuple(max(s - below, 0) for s in start)
        read_stop = tuple(min(s + above, n) for s, n in zip(stop, array.shape, strict=True))
        spans[index] = BlockSpan(index, start, stop, read_start, read_stop)
    blocks = []
    for index, span in spans.items():
        pieces = []
        for step in np.ndindex(3, 3, 3):
            direction = tuple(s - 1 for s in step)
            neighbour = tuple(i + d for i, d in zip(index, direction, strict=True))
            if not any(direction) or not all(0 <= n < g for n, g in zip(neighbour, grid, strict=True)):
                continue
            place, cut = _ghost_piece(span, spans[neighbour], direction)
            if cut is not None:
                pieces.append((place, dask.delayed(_copy_of)(second_reading[neighbour], cut)))
        blocks.append((chunks[index], pieces))
    return list(spans.values()), blocks, grid


def _read_again(array):
    """``array`` computed by tasks of its own, every key renamed, so that it
    shares no task, and no result held in memory, with ``array``."""
    import dask.array as da
    from dask._task_spec import convert_legacy_graph

    # dask.graph_manipulation.clone leaves the references inside task objects
    # unrenamed (a rechunked array then misses dependencies), so rename here
    # with the tasks' own substitution.
    graph = convert_legacy_graph(dict(array.__dask_graph__()))
    renamed = {key: _renamed_key(key) for key in graph}
    graph = {renamed[key]: task.substitute(renamed, key=renamed[key]) for key, task in graph.items()}
    return da.Array(graph, _renamed_key(array.name), array.chunks, dtype=array.dtype)


def _renamed_key(key):
    return (f"{key[0]}-read-again", *key[1:]) if isinstance(key, tuple) else f"{key}-read-again"


def _ghost_piece(span, neighbour, direction):
    """Where the samples a block reads from the neighbour in ``direction``
    go in the block as read (slices), and which of the neighbour's samples
    they are (slices), or None when it reads none of them."""
    place, cut = [], []
    for a, d in enumerate(direction):
        if d == 0:
            place.append(slice(span.start[a] - span.read_start[a], span.stop[a] - span.read_start[a]))
            cut.append(slice(None))
        elif d > 0:
            place.append(slice(span.stop[a] - span.read_start[a], span.read_stop[a] - span.read_start[a]))
            cut.append(slice(0, span.read_stop[a] - span.stop[a]))
        else:
            place.append(slice(0, span.start[a] - span.read_start[a]))
            cut.append(slice(neighbour.stop[a] - neighbour.start[a] - (span.start[a] - span.read_start[a]), None))
    if any(p.start == p.stop for p in place):
        return None, None
    return tuple(place), tuple(cut)


def _copy_of(samples, cut):
    """A copy of a piece of a chunk, which holds nothing of the chunk."""
    return np.array(samples[cut], copy=True)


def _mesh_block(samples, pieces, span, surface):
    """Meshes one block with the ghost pieces it read: its core cells, its
    vertices in world units (the owned ones), their normals, and faces in its
    own numbering."""
    own = np.asarray(samples)
    read_start = np.array(span.read_start)
    padded = np.empty(tuple(np.array(span.read_stop) - read_start), own.dtype)
    padded[tuple(slice(s - r, e - r) for s, e, r in zip(span.start, span.stop, read_start, strict=True))] = own
    for place, piece in pieces:
        padded[place] = piece
    samples = _native.native_layout(_native.tensor_from_numpy(padded, "volume"), surface.dtype)
    core_begin = np.array(span.start) - read_start
    core_end = np.minimum(np.array(span.stop), np.array(surface.shape) - 1) - read_start
    vertices, faces, keys, _ = _native.CPU.marching_cubes(
        samples,
        surface.level,
        surface.inside == "above",
        True,
        None,
        offset=read_start.tolist(),
        whole_shape=list(surface.shape),
        core_begin=core_begin.tolist(),
        core_end=core_end.tolist(),
        index_dtype=surface.index_dtype,
    )
    lower = _lower_samples(keys.numpy(), surface.shape)
    owned = (lower < np.array(span.stop)).all(axis=1)
    owned_tensor = torch.from_numpy(owned)
    mesh_normals = None
    if surface.normals:
        local_keys = _local_keys(keys[owned_tensor], surface.shape, read_start, samples.shape)
        mesh_normals = _native.CPU.vertex_normals(
            samples, local_keys, surface.level, list(surface.spacing), surface.inside == "above"
        ).numpy()
    world = to_world(vertices, surface.spacing, surface.origin)
    return BlockMesh(world.numpy(), mesh_normals, faces.numpy(), keys.numpy(), owned)


def _local_keys(keys, shape, read_start, local_shape):
    """Whole-volume edge keys as keys of the block read from ``read_start``."""
    lower = _lower_samples(keys.numpy(), shape) - read_start
    flat = np.ravel_multi_index(tuple(lower.T), tuple(local_shape))
    return torch.from_numpy(3 * flat + keys.numpy() % 3)
