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
"""

import json
import os
import secrets
import shutil
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Literal, NamedTuple

import numpy as np
import torch

from . import _native
from .mesh import replace_through_temporary
from .surface import INSIDE_CHOICES, _as_level, _as_triple, _to_world, check_placement, compute_dtype

ORDERS = ("block", "volume")
# Ghost samples (below, above) a block reads from its neighbours along each axis.
GEOMETRY_GHOSTS = (0, 1)
NORMALS_GHOSTS = (1, 2)
# A block must hold at least this many samples along each axis: the last one
# needs a cell, and the ghosts of its neighbours come from it alone.
MIN_BLOCK_SAMPLES = 2
# The object number of the surface in a folder of fragments.
FRAGMENTS_OBJECT = 1
# Faces of a PLY file hold 32-bit vertex indices.
PLY_MAX_VERTICES = 2**32 - 1


@dataclass(frozen=True)
class Surface:
    """What every block's task needs to know of the whole surface."""

    shape: tuple[int, int, int]  # the whole volume's, (z, y, x)
    dtype: torch.dtype  # of the samples as they are compared, and of the vertices
    level: float  # rounded to dtype
    spacing: tuple[float, float, float]
    origin: tuple[float, float, float]
    inside: str
    normals: bool


class BlockSpan(NamedTuple):
    """A block's samples [start, stop) in the whole volume and those it reads,
    [read_start, read_stop), along each axis (z, y, x)."""

    index: tuple[int, int, int]  # in the grid of blocks
    start: tuple[int, int, int]
    stop: tuple[int, int, int]
    read_start: tuple[int, int, int]
    read_stop: tuple[int, int, int]


@dataclass
class BlockMesh:
    """A block's mesh as its meshing task leaves it on its worker."""

    vertices: np.ndarray  # [V, 3] in world units, owned or not
    normals: np.ndarray | None  # [V_owned, 3] of the owned vertices
    faces: np.ndarray  # [F, 3] indices into vertices
    keys: np.ndarray  # [V] whole-volume edge keys of the vertices
    owned: np.ndarray  # [V] bool


class MeshFile(NamedTuple):
    """A mesh written block by block: where, its size, its largest block's,
    and its measures in world units (see tessavox.mesh.surface_measures)."""

    path: Path
    vertices: int
    faces: int
    blocks: int
    largest_block_vertices: int  # of the block with the most faces
    largest_block_faces: int
    area: float
    enclosed_volume: float  # meaningful for a closed surface only
    closed: bool  # False where the surface meets the volume's border, or is empty

    @classmethod
    def of_blocks(cls, path, stats):
        """From the stats of every block, as _block_stats gives them."""
        if not stats:
            return cls(path, 0, 0, 0, 0, 0, 0.0, 0.0, False)
        vertices, faces, area, enclosed, meets_border = zip(*stats, strict=True)
        largest = int(np.argmax(faces))
        return cls(
            path,
            sum(vertices),
            sum(faces),
            len(stats),
            vertices[largest],
            faces[largest],
            float(np.sum(area)),
            float(np.sum(enclosed)),
            sum(faces) > 0 and not any(meets_border),
        )


class BlockSummary(NamedTuple):
    """What a block's neighbours need of it: the sorted keys of its owned
    vertices on its low faces and their numbers among its owned vertices."""

    low_face_keys: np.ndarray
    low_face_ranks: np.ndarray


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

    if order not in ORDERS:
        raise ValueError(f"order must be one of {ORDERS}, got {order!r}")
    if inside not in INSIDE_CHOICES:
        raise ValueError(f"inside must be one of {INSIDE_CHOICES}, got {inside!r}")
    if order == "volume" and output is not None:
        raise ValueError('order="volume" renumbers the returned arrays; a file is written in block order')
    array = open_volume(volume)
    if array.ndim != 3:
        raise ValueError(f"volume must be 3-dimensional [z, y, x], got shape {array.shape}")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"volume must hold real numbers, got dtype {array.dtype}")
    dtype = compute_dtype(_native.tensor_from_numpy(np.zeros(0, array.dtype), "volume").dtype)
    spacing = _as_triple("spacing", spacing, positive=True)
    origin = _as_triple("origin", origin, positive=False)
    check_placement(spacing, origin, array.shape, dtype)
    level = torch.tensor(_as_level(level), dtype=dtype).item()
    surface = Surface(tuple(array.shape), dtype, level, spacing, origin, inside, bool(normals))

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
    world = _to_world(vertices, surface.spacing, surface.origin)
    return BlockMesh(world.numpy(), mesh_normals, faces.numpy(), keys.numpy(), owned)


def _lower_samples(keys, shape):
    """(k, j, i) of the lower sample of each whole-volume edge key: [V, 3]."""
    return np.stack(np.unravel_index(keys // 3, shape), axis=1)


def _local_keys(keys, shape, read_start, local_shape):
    """Whole-volume edge keys as keys of the block read from ``read_start``."""
    lower = _lower_samples(keys.numpy(), shape) - read_start
    flat = np.ravel_multi_index(tuple(lower.T), tuple(local_shape))
    return torch.from_numpy(3 * flat + keys.numpy() % 3)


def _block_stats(mesh, surface):
    """(owned vertices, faces, area, enclosed volume, whether the surface
    meets the whole volume's border here): the counts and the additive
    measures of the block."""
    from .mesh import surface_measures

    owned_keys = mesh.keys[mesh.owned]
    lower = _lower_samples(owned_keys, surface.shape)
    # A crossed edge in a border face of the volume: the surface ends there.
    along = np.arange(3)[None, :] == (2 - owned_keys % 3)[:, None]
    on_border = ((lower == 0) | (lower == np.array(surface.shape) - 1)) & ~along
    area, enclosed = surface_measures(mesh.vertices, mesh.faces)
    return int(mesh.owned.sum()), len(mesh.faces), area, enclosed, bool(on_border.any())


def _summary(mesh, span, surface):
    """The owned vertices on the block's low faces, which the blocks below it
    reference, by key."""
    owned_keys = mesh.keys[mesh.owned]
    on_low_face = (_lower_samples(owned_keys, surface.shape) == np.array(span.start)).any(axis=1)
    ranks = np.flatnonzero(on_low_face)
    order = np.argsort(owned_keys[ranks])
    return BlockSummary(owned_keys[ranks][order], ranks[order])


def _prefix_sums(counts):
    """The first vertex and face number of each block (in the order of the
    block grid), followed by the totals: two arrays [blocks + 1]."""
    vertex_counts = np.array([c[0] for c in counts], dtype=np.int64)
    face_counts = np.array([c[1] for c in counts], dtype=np.int64)
    return np.concatenate([[0], np.cumsum(vertex_counts)]), np.concatenate([[0], np.cumsum(face_counts)])


def _neighbours(grid, index):
    """The flat numbers of the blocks above ``index`` along one, two or
    three axes: the owners of the vertices it references but does not own."""
    found = []
    for step in np.ndindex(2, 2, 2):
        neighbour = tuple(i + s for i, s in zip(index, step, strict=True))
        if any(step) and all(n < g for n, g in zip(neighbour, grid, strict=True)):
            found.append(int(np.ravel_multi_index(neighbour, grid)))
    return found


def _global_faces(mesh, flat, neighbours, summaries, first_vertices):
    """The block's faces in the whole mesh's numbering (block order): its own
    vertices follow its first vertex number, the others are found by key in
    its neighbours' summaries."""
    ids = np.empty(len(mesh.keys), np.int64)
    ids[mesh.owned] = first_vertices[flat] + np.arange(int(mesh.owned.sum()))
    foreign = ~mesh.owned
    if foreign.any():
        keys = np.concatenate([summary.low_face_keys for summary in summaries])
        numbers = np.concatenate(
            [first_vertices[n] + summary.low_face_ranks for n, summary in zip(neighbours, summaries, strict=True)]
        )
        order = np.argsort(keys)
        keys, numbers = keys[order], numbers[order]
        wanted = mesh.keys[foreign]
        place = np.minimum(np.searchsorted(keys, wanted), len(keys) - 1)
        if len(keys) == 0 or not np.array_equal(keys[place], wanted):
            raise RuntimeError("a vertex on a block face has no owner among the neighbouring blocks")
        ids[foreign] = numbers[place]
    return ids[mesh.faces]


def _renumbered(mesh, flat, neighbours, summaries, first_vertices, surface, order):
    """The block's part of the returned mesh: vertices, faces in the whole
    mesh's numbering, normals, and for the volume's order the sort keys of its
    vertices and faces."""
    faces = _global_faces(mesh, flat, neighbours, summaries, first_vertices)
    sort_keys = None
    if order == "volume":
        nx = surface.shape[2]
        owned_keys = mesh.keys[mesh.owned]
        row, column = np.divmod(owned_keys // 3, nx)
        # The whole volume numbers vertices row after row, x-edges, then
        # y-edges, then z-edges, each in increasing x.
        vertex_keys = (row * 3 + owned_keys % 3) * nx + column
        # A face's cell is its vertices' lowest lower sample along each axis:
        # no triangle of the tables lies on one high face of its cell.
        corners = _lower_samples(mesh.keys[mesh.faces].reshape(-1), surface.shape).reshape(-1, 3, 3).min(axis=1)
        face_keys = np.ravel_multi_index(tuple(corners.T), surface.shape)
        sort_keys = (vertex_keys, face_keys)
    return mesh.vertices[mesh.owned], faces, mesh.normals, sort_keys


def _gathered(parts, surface, order):
    """The returned arrays from the blocks' parts, in the order asked for."""
    vertices = np.concatenate([p[0] for p in parts])
    faces = np.concatenate([p[1] for p in parts])
    normals = np.concatenate([p[2] for p in parts]) if surface.normals else None
    if order == "volume" and len(vertices):
        vertex_order = np.argsort(np.concatenate([p[3][0] for p in parts]))
        renumber = np.empty_like(vertex_order)
        renumber[vertex_order] = np.arange(len(vertex_order))
        vertices = vertices[vertex_order]
        normals = None if normals is None else normals[vertex_order]
        faces = renumber[faces[np.argsort(np.concatenate([p[3][1] for p in parts]), kind="stable")]]
    return (vertices, faces) if normals is None else (vertices, faces, normals)


def _empty_result(surface, output):
    dtype = np.dtype(str(surface.dtype).removeprefix("torch."))
    vertices, faces = np.zeros((0, 3), dtype), np.zeros((0, 3), np.int64)
    if output is not None and output.suffix == "":
        return _write_fragments(output, [], [], [], False)
    if output is not None:
        _replace_with(output, lambda path: _create_ply(path, [0], [0], surface))
        return MeshFile.of_blocks(output, [])
    return (vertices, faces) if not surface.normals else (vertices, faces, np.zeros((0, 3), dtype))


def _output_path(output, surface):
    """``output`` as a path: a .ply file, or a folder (no extension) of
    fragments."""
    path = Path(output)
    if path.suffix.lower() not in (".ply", ""):
        raise ValueError(f"output must be a .ply file or a folder of fragments (no extension), got {output}")
    if path.suffix == "" and surface.normals:
        raise ValueError(f"{output}: fragments hold no normals; write a .ply file for them")
    if path.suffix == "" and path.exists():
        raise ValueError(f"{output}: the folder of fragments exists already; remove it or name another")
    return path


def _write_fragments(output, spans, meshes, stats, progress):
    """One fragment file per block that holds triangles, in Neuroglancer's
    precomputed legacy mesh format (object 1), written into a new folder
    that is renamed to ``output`` once complete."""
    import dask

    target = Path(os.path.realpath(output))
    temporary = target.with_name(f".{target.name}.{secrets.token_hex(4)}.tmp")
    temporary.mkdir()
    try:
        names = [
            dask.delayed(_write_fragment)(str(temporary), mesh, span) for mesh, span in zip(meshes, spans, strict=True)
        ]
        results = _compute([*names, *stats], progress)
        fragments = [name for name in results[: len(names)] if name is not None]
        (temporary / "info").write_text(json.dumps({"@type": "neuroglancer_legacy_mesh"}))
        (temporary / f"{FRAGMENTS_OBJECT}:0").write_text(json.dumps({"fragments": fragments}))
        os.rename(temporary, target)
    except BaseException:
        shutil.rmtree(temporary, ignore_errors=True)
        raise
    return MeshFile.of_blocks(output, results[len(names) :])


def _write_fragment(folder, mesh, span):
    """The block's mesh as one fragment file: its vertices (its own and the
    copies of its neighbours' it references, bit for bit theirs) and its
    triangles; None for a block without triangles."""
    if len(mesh.faces) == 0:
        return None
    name = "block_{}_{}_{}".format(*span.index)
    with open(Path(folder) / name, "xb") as file:
        file.write(np.uint32(len(mesh.vertices)).astype("<u4").tobytes())
        file.write(mesh.vertices.astype("<f4").tobytes())
        file.write(mesh.faces.astype("<u4").tobytes())
    return name


def _replace_with(output, write):
    """Runs ``write(temporary)`` for a new file beside ``output`` and renames it
    over ``output`` once complete: a failure leaves no partial file."""
    target = Path(os.path.realpath(output))
    if target.exists() and not target.is_file():
        raise ValueError(f"{output}: the blocks write at offsets into a regular file, not a device or a pipe")
    replace_through_temporary(target, write)


def _ply_records(surface, vertex_count):
    """numpy dtypes of the vertex and face records and the header."""
    scalar = "<f8" if surface.dtype == torch.float64 else "<f4"
    scalar_name = "double" if surface.dtype == torch.float64 else "float"
    vertex_fields = [("vertex", scalar, (3,))]
    properties = [f"property {scalar_name} {axis}" for axis in "xyz"]
    if surface.normals:
        vertex_fields.append(("normal", scalar, (3,)))
        properties += [f"property {scalar_name} n{axis}" for axis in "xyz"]
    if vertex_count > PLY_MAX_VERTICES:
        raise ValueError(f"{vertex_count} vertices: a PLY file numbers at most {PLY_MAX_VERTICES}")
    index, index_name = ("<i4", "int") if vertex_count < 2**31 else ("<u4", "uint")
    face = np.dtype([("count", "u1"), ("index", index, (3,))])
    return np.dtype(vertex_fields), face, properties, index_name


def _create_ply(path, first_vertices, first_faces, surface):
    """Creates the PLY file at its full size with its header; returns the
    header's length."""
    vertices, faces = int(first_vertices[-1]), int(first_faces[-1])
    vertex, face, properties, index_name = _ply_records(surface, vertices)
    header = "\n".join(
        ["ply", "format binary_little_endian 1.0", f"element vertex {vertices}", *properties]
        + [f"element face {faces}", f"property list uchar {index_name} vertex_indices", "end_header", ""]
    ).encode("ascii")
    with open(path, "xb") as file:
        file.write(header)
        file.truncate(len(header) + vertices * vertex.itemsize + faces * face.itemsize)
    return len(header)


def _write_block(path, header_length, mesh, flat, neighbours, summaries, first_vertices, first_faces, surface):
    """Writes one block's vertices and faces at their places in the PLY file."""
    faces = _global_faces(mesh, flat, neighbours, summaries, first_vertices)
    vertex, face, _, _ = _ply_records(surface, int(first_vertices[-1]))
    owned_vertices = mesh.vertices[mesh.owned]
    vertex_records = np.empty(len(owned_vertices), vertex)
    vertex_records["vertex"] = owned_vertices
    if surface.normals:
        vertex_records["normal"] = mesh.normals
    face_records = np.empty(len(faces), face)
    face_records["count"] = 3
    face_records["index"] = faces
    faces_start = header_length + int(first_vertices[-1]) * vertex.itemsize
    with open(path, "r+b") as file:
        file.seek(header_length + int(first_vertices[flat]) * vertex.itemsize)
        file.write(vertex_records.tobytes())
        file.seek(faces_start + int(first_faces[flat]) * face.itemsize)
        file.write(face_records.tobytes())
