"""The blocks of a chunked volume: their spans in the whole volume, the
ghost samples each reads from its neighbours, and the reading and meshing of
one block. The graph pieces are Dask's, imported where they are used."""

import contextlib
import itertools
import os
import threading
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


class OmeLevel(NamedTuple):
    """One level of an OME-Zarr image: its array's path and its placement
    from the multiscale metadata, (x, y, z) as tessavox takes them."""

    path: str
    scale: int
    spacing: tuple[float, float, float]
    origin: tuple[float, float, float]


def ome_level(store, scale=0):
    """The level ``scale`` of the OME-Zarr image whose root is ``store``, or
    None when ``store`` is not the root of a multiscale image.

    Raises:
        OSError: metadata tessavox cannot place a volume by, in one line.
    """
    import zarr

    try:
        group = zarr.open_group(os.fspath(store), mode="r")
    except Exception:  # noqa: BLE001 - not a group: the array's reading says why
        return None
    attributes = group.attrs.asdict()
    multiscales = attributes.get("ome", attributes).get("multiscales")
    if not multiscales:
        return None
    image = multiscales[0]
    datasets = image.get("datasets", [])
    if not 0 <= scale < len(datasets):
        raise OSError(f"{os.fspath(store)}: no level {scale} in its multiscale image ({len(datasets)} levels)")
    space = [a.get("type") == "space" for a in image.get("axes", [])] or [True] * 3
    if sum(space) != 3 or not all(space[-3:]):
        raise OSError(f"{os.fspath(store)}: its image must have three space axes last, got {image.get('axes')}")
    spacing, origin = np.ones(len(space)), np.zeros(len(space))
    # The level's transformations, then the image's: scale, then translation.
    for transformations in (
        datasets[scale].get("coordinateTransformations", []),
        image.get("coordinateTransformations", []),
    ):
        for transformation in transformations:
            if transformation.get("type") == "scale":
                factor = np.asarray(transformation["scale"], float)
                spacing, origin = spacing * factor, origin * factor
            elif transformation.get("type") == "translation":
                origin = origin + np.asarray(transformation["translation"], float)
    path = os.path.join(os.fspath(store), datasets[scale]["path"])
    return OmeLevel(path, scale, tuple(spacing[-3:][::-1].tolist()), tuple(origin[-3:][::-1].tolist()))


def open_volume(volume):
    """``volume`` as a dask array: a dask array as it is, a zarr array or
    store path read lazily; the level 0 of an OME-Zarr image by its root.

    Raises:
        OSError: a store that cannot be read, in one line.
    """
    import dask.array as da

    if isinstance(volume, da.Array):
        return volume
    if isinstance(volume, str | os.PathLike):
        level = ome_level(volume)
        volume = level.path if level is not None else volume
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


def _ghosts(normals):
    """The ghost samples (below, above) a block reads from its neighbours along each axis."""
    return NORMALS_GHOSTS if normals else GEOMETRY_GHOSTS


def _ghost_directions(normals):
    """The directions (z, y, x steps of -1, 0 or 1) from a block to the
    neighbours it reads ghost samples from."""
    below, _ = _ghosts(normals)
    steps = (-1, 0, 1) if below else (0, 1)
    return [step for step in itertools.product(steps, repeat=3) if any(step)]


def _spans(array, normals):
    """The span of every block of ``array``, in the order of the block grid."""
    below, above = _ghosts(normals)
    bounds = [np.concatenate([[0], np.cumsum(chunks)]).tolist() for chunks in array.chunks]
    spans = []
    for index in np.ndindex(*array.numblocks):
        start = tuple(bounds[a][index[a]] for a in range(3))
        stop = tuple(bounds[a][index[a] + 1] for a in range(3))
        read_start = tuple(max(s - below, 0) for s in start)
        read_stop = tuple(min(s + above, n) for s, n in zip(stop, array.shape, strict=True))
        spans.append(BlockSpan(index, start, stop, read_start, read_stop))
    return spans


def _read_block(samples, normals):
    """A chunk as read, and copies of the pieces of it that its neighbours
    read as ghosts, by the direction from the neighbour to it.

    The neighbours take the small copies, so that the chunk itself is held
    only until its own block is meshed, and is decoded once.
    """
    below, above = _ghosts(normals)
    samples = np.asarray(samples)
    pieces = {}
    for direction in _ghost_directions(normals):
        cut = tuple(slice(0, above) if d > 0 else slice(-below, None) if d < 0 else slice(None) for d in direction)
        pieces[direction] = np.array(samples[cut], copy=True)
    return samples, pieces


def _pieces_of(read):
    """The ghost pieces of a chunk as read, without the chunk."""
    return read[1]


def _ghost_place(span, direction):
    """Where the samples a block reads from its neighbour in ``direction``
    go in the block as read (slices)."""
    place = []
    for a, d in enumerate(direction):
        if d == 0:
            place.append(slice(span.start[a] - span.read_start[a], span.stop[a] - span.read_start[a]))
        elif d > 0:
            place.append(slice(span.stop[a] - span.read_start[a], span.read_stop[a] - span.read_start[a]))
        else:
            place.append(slice(0, span.start[a] - span.read_start[a]))
    return tuple(place)


@contextlib.contextmanager
def _torch_threads(threads):
    """torch's threads set to ``threads`` while any task of this process
    meshes, and set back once none does: tasks running side by side on the
    threads of one process share the setting."""
    global _meshing_tasks, _threads_before
    with _threads_lock:
        if _meshing_tasks == 0:
            _threads_before = torch.get_num_threads()
        _meshing_tasks += 1
        torch.set_num_threads(threads)
    try:
        yield
    finally:
        with _threads_lock:
            _meshing_tasks -= 1
            if _meshing_tasks == 0:
                torch.set_num_threads(_threads_before)


_threads_lock = threading.Lock()
_meshing_tasks = 0
_threads_before = 1


def _mesh_block(read, directions, neighbour_pieces, span, surface, threads):
    """Meshes one block from its chunk as read and the ghost pieces of its
    neighbours in ``directions``, on ``threads`` of torch's threads."""
    samples, _ = read
    read_start = np.array(span.read_start)
    padded = np.empty(tuple(np.array(span.read_stop) - read_start), samples.dtype)
    padded[tuple(slice(s - r, e - r) for s, e, r in zip(span.start, span.stop, read_start, strict=True))] = samples
    for direction, pieces in zip(directions, neighbour_pieces, strict=True):
        padded[_ghost_place(span, direction)] = pieces[direction]
    with _torch_threads(threads):
        return _mesh_samples(padded, span, surface)


def _mesh_samples(padded, span, surface):
    """Meshes one block read with its ghosts: its core cells, its vertices
    in world units (the owned ones), their normals, and faces in its own
    numbering."""
    read_start = np.array(span.read_start)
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


# glibc's mallopt parameters and the values the workers set: a decoded chunk
# below the threshold comes from the heap, and the freed heap is kept for the
# next chunk instead of being returned and mapped again (32 MiB is glibc's
# largest threshold on 64-bit systems).
M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
WORKER_MMAP_THRESHOLD = 32 * 2**20
WORKER_TRIM_THRESHOLD = 2**30


def _keep_freed_chunks():
    """Sets this process's allocator to keep freed chunks; False where the C
    library is not glibc."""
    import ctypes
    import ctypes.util

    try:
        mallopt = ctypes.CDLL(ctypes.util.find_library("c")).mallopt
    except (OSError, AttributeError, TypeError):
        return False
    return bool(mallopt(M_MMAP_THRESHOLD, WORKER_MMAP_THRESHOLD)) and bool(
        mallopt(M_TRIM_THRESHOLD, WORKER_TRIM_THRESHOLD)
    )
