"""Connected components of triangle meshes: which faces hang together, how
large each piece is, and keeping the pieces that matter (the largest, or all
above a size), as VTK's connectivity filter does.

Two faces are connected when they share a vertex, so the components follow
the mesh's own topology; the union-find runs in native code
(``tessavox._C.mesh_components``) on the CPU, in one pass over the faces.
"""

from typing import NamedTuple

import numpy as np
import torch

from . import _C, _native
from ._arguments import as_flag
from ._merge import drop_unused_vertices


class Components(NamedTuple):
    """The components of a mesh, numbered from the largest."""

    labels: torch.Tensor | np.ndarray  # [F] int64: the component of each face
    sizes: torch.Tensor | np.ndarray  # [N] int64: faces per component, not increasing


def mesh_components(faces: torch.Tensor | np.ndarray, vertex_count: int | None = None) -> Components:
    """The connected components of a mesh's faces.

    Args:
        faces: [F, 3] integer indices of vertices, a tensor on any device or a
            numpy array.
        vertex_count: the number of vertices; by default one more than the
            largest index.

    Returns:
        ``Components(labels, sizes)`` on the faces' device (numpy arrays for
        numpy faces). Component 0 has the most faces; components of equal
        size are numbered in the order of their first faces.

    Raises:
        ValueError: for faces that are not [F, 3] or indices outside
            ``[0, vertex_count)``.
        TypeError: for faces that are not integers.
    """
    is_numpy = isinstance(faces, np.ndarray)
    faces = _as_faces(faces)
    if vertex_count is None:
        vertex_count = int(faces.max()) + 1 if faces.numel() else 0
    if faces.numel():
        for index in (int(faces.min()), int(faces.max())):
            if not 0 <= index < vertex_count:
                raise ValueError(
                    f"faces must index the {vertex_count} vertices, from 0 to {vertex_count - 1}, got {index}"
                )
    labels, sizes = _C.mesh_components(faces.cpu().contiguous(), vertex_count)
    # Renumbered from the largest; a stable sort keeps equal sizes in the order of their first faces.
    order = torch.sort(sizes, descending=True, stable=True).indices
    rank = torch.empty_like(order)
    rank[order] = torch.arange(len(order))
    labels, sizes = rank[labels], sizes[order]
    if is_numpy:
        return Components(labels.numpy(), sizes.numpy())
    return Components(labels.to(faces.device), sizes.to(faces.device))


def keep_components(
    vertices: torch.Tensor | np.ndarray,
    faces: torch.Tensor | np.ndarray,
    *,
    largest: bool = False,
    min_size: int = 1,
) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor] | tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Keeps the components of a mesh that matter and drops the rest.

    Args:
        vertices: [V, 3].
        faces: [F, 3] indices into ``vertices``.
        largest: keep the component with the most faces only (the first of
            them when several are as large).
        min_size: keep only components of at least this many faces.

    Returns:
        ``(vertices, faces, kept)``: the mesh left, its vertices in their
        order and the faces renumbered, and ``kept`` [V'] int64, the indices
        of the vertices left, so that per-vertex data follows them
        (``normals[kept]``). Numpy arrays for numpy inputs.
    """
    largest = as_flag("largest", largest)
    if not isinstance(min_size, int | np.integer) or isinstance(min_size, bool) or min_size < 1:
        raise ValueError(f"min_size must be a whole number of faces, at least 1, got {min_size!r}")
    is_numpy = isinstance(vertices, np.ndarray)
    vertices = _native.tensor_from_numpy(vertices, "vertices") if is_numpy else vertices
    faces = _as_faces(faces).to(vertices.device)
    components = mesh_components(faces, vertices.shape[0])
    vertices, faces, kept = select_components(vertices, faces, components, largest, min_size)
    if is_numpy:
        return vertices.numpy(), faces.numpy(), kept.numpy()
    return vertices, faces, kept


def select_components(vertices, faces, components, largest, min_size):
    """``keep_components`` with the components already found (tensors, checked
    arguments), for callers that also report them."""
    labels, sizes = components
    wanted = sizes >= min_size
    if largest:
        wanted[1:] = False
    return drop_unused_vertices(vertices, faces[wanted[labels]])


def _as_faces(faces):
    if isinstance(faces, np.ndarray):
        faces = _native.tensor_from_numpy(faces, "faces")
    if not isinstance(faces, torch.Tensor):
        raise TypeError(f"faces must be a torch tensor or a numpy array, got {type(faces).__name__}")
    if faces.dtype.is_floating_point or faces.dtype.is_complex or faces.dtype == torch.bool:
        raise TypeError(f"faces must hold integer vertex indices, got {faces.dtype}")
    if faces.dim() != 2 or faces.shape[1] != 3:
        raise ValueError(f"faces must be [F, 3], got shape {tuple(faces.shape)}")
    return faces.to(torch.int64)
