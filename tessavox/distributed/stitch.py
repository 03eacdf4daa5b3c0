"""Stitching blocks meshed on their own into one mesh: what a block tells
its neighbours (its counts and the keys of the vertices on its low faces),
the prefix sums that number the blocks' vertices and faces, each block's
faces in the whole mesh's numbering, and the whole volume's order.

A block owns the vertices of the edges whose lower sample lies in it; the
others it references are owned by the blocks above it, which publish the
keys of the vertices on their low faces. Nothing here imports Dask, so that
any code that meshes a volume block by block stitches with it.
"""

from dataclasses import dataclass
from typing import NamedTuple

import numpy as np
import torch

from .._arguments import check_vertices_fit
from ..mesh import surface_measures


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
    index_dtype: torch.dtype = torch.int64  # of the returned faces


@dataclass
class BlockMesh:
    """A block's mesh as its meshing task leaves it on its worker."""

    vertices: np.ndarray  # [V, 3] in world units, owned or not
    normals: np.ndarray | None  # [V_owned, 3] of the owned vertices
    faces: np.ndarray  # [F, 3] indices into vertices
    keys: np.ndarray  # [V] whole-volume edge keys of the vertices
    owned: np.ndarray  # [V] bool


class BlockSummary(NamedTuple):
    """What a block's neighbours need of it: the sorted keys of its owned
    vertices on its low faces and their numbers among its owned vertices."""

    low_face_keys: np.ndarray
    low_face_ranks: np.ndarray


def _lower_samples(keys, shape):
    """(k, j, i) of the lower sample of each whole-volume edge key: [V, 3]."""
    return np.stack(np.unravel_index(keys // 3, shape), axis=1)


def _block_stats(mesh, surface):
    """(owned vertices, faces, area, enclosed volume, whether the surface
    meets the whole volume's border here): the counts and the additive
    measures of the block."""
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


def numpy_index_dtype(surface):
    """The numpy dtype of the surface's returned faces."""
    return np.int32 if surface.index_dtype is torch.int32 else np.int64


def _global_faces(mesh, flat, neighbours, summaries, first_vertices, surface):
    """The block's faces in the whole mesh's numbering (block order): its own
    vertices follow its first vertex number, the others are found by key in
    its neighbours' summaries. The faces come in the surface's index dtype,
    which the total vertex count must fit."""
    check_vertices_fit(int(first_vertices[-1]), surface.index_dtype)
    ids = np.empty(len(mesh.keys), numpy_index_dtype(surface))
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


def _volume_vertex_order(keys, shape):
    """Sort keys of whole-volume edge keys in the volume's vertex order: row
    after row, x-edges, then y-edges, then z-edges, each in increasing x."""
    nx = shape[2]
    row, column = np.divmod(keys // 3, nx)
    return (row * 3 + keys % 3) * nx + column


def _volume_face_order(keys, faces, shape):
    """Sort keys of ``faces`` [F, 3] (indices into vertices of edge ``keys``):
    their cells' flat numbers. A face's cell is its vertices' lowest lower
    sample along each axis: no triangle of the tables lies on one high face
    of its cell."""
    cell = np.zeros(len(faces), np.int64)
    for axis, n in zip(np.unravel_index(keys // 3, shape), shape, strict=True):
        corners = axis.astype(np.int32)[faces]
        cell *= n
        cell += np.minimum(np.minimum(corners[:, 0], corners[:, 1]), corners[:, 2])
    return cell


def _stitched_at_once(meshes, surface, order):
    """The returned arrays of blocks' meshes held together in memory (in the
    block grid's order), numbered in one pass rather than block by block:
    (vertices, faces, normals or None, the owned vertices' edge keys in the
    returned order). The same arrays as _renumbered and _gathered give."""
    keys = np.concatenate([mesh.keys for mesh in meshes])
    owned = np.concatenate([mesh.owned for mesh in meshes])
    first = np.cumsum([0] + [len(mesh.keys) for mesh in meshes[:-1]])
    faces = np.concatenate([mesh.faces for mesh in meshes]).astype(np.int64)
    faces += np.repeat(first, [len(mesh.faces) for mesh in meshes])[:, None]
    owned_keys = keys[owned]
    vertices = np.concatenate([mesh.vertices[mesh.owned] for mesh in meshes])
    normals = np.concatenate([mesh.normals for mesh in meshes]) if surface.normals else None
    # Numbers in block order: the owned vertices in turn; the others found by
    # key among the owned ones.
    ids = np.empty(len(keys), np.int64)
    ids[owned] = np.arange(len(owned_keys))
    by_key = np.argsort(owned_keys)
    wanted = keys[~owned]
    place = np.minimum(np.searchsorted(owned_keys[by_key], wanted), len(by_key) - 1)
    if len(wanted) and not np.array_equal(owned_keys[by_key[place]], wanted):
        raise RuntimeError("a vertex on a block face has no owner among the neighbouring blocks")
    ids[~owned] = by_key[place]
    if order == "volume":
        vertex_order = np.argsort(_volume_vertex_order(owned_keys, surface.shape))
        renumber = np.empty_like(vertex_order)
        renumber[vertex_order] = np.arange(len(vertex_order))
        ids = renumber[ids]
        owned_keys, vertices = owned_keys[vertex_order], vertices[vertex_order]
        normals = None if normals is None else normals[vertex_order]
        faces = faces[np.argsort(_volume_face_order(keys, faces, surface.shape), kind="stable")]
    return vertices, ids[faces], normals, owned_keys


def _renumbered(mesh, flat, neighbours, summaries, first_vertices, surface, order):
    """The block's part of the returned mesh: vertices, faces in the whole
    mesh's numbering, normals, and for the volume's order the sort keys of its
    vertices and faces."""
    faces = _global_faces(mesh, flat, neighbours, summaries, first_vertices, surface)
    sort_keys = None
    if order == "volume":
        vertex_keys = _volume_vertex_order(mesh.keys[mesh.owned], surface.shape)
        sort_keys = (vertex_keys, _volume_face_order(mesh.keys, mesh.faces, surface.shape))
    return mesh.vertices[mesh.owned], faces, mesh.normals, sort_keys


def _gathered(parts, surface, order):
    """The returned arrays from the blocks' parts, in the order asked for."""
    vertices = np.concatenate([p[0] for p in parts])
    faces = np.concatenate([p[1] for p in parts])
    normals = np.concatenate([p[2] for p in parts]) if surface.normals else None
    if order == "volume" and len(vertices):
        vertex_order = np.argsort(np.concatenate([p[3][0] for p in parts]))
        renumber = np.empty_like(vertex_order, dtype=faces.dtype)
        renumber[vertex_order] = np.arange(len(vertex_order))
        vertices = vertices[vertex_order]
        normals = None if normals is None else normals[vertex_order]
        faces = renumber[faces[np.argsort(np.concatenate([p[3][1] for p in parts]), kind="stable")]]
    return (vertices, faces) if normals is None else (vertices, faces, normals)
