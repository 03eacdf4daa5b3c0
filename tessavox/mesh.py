"""Triangle meshes as ``marching_cubes`` returns them: placement in the world by
an affine, measures, whether the surface is closed, numpy arrays and files.

Vertices are [V, 3] (x, y, z) and faces [F, 3] indices into them, wound
counter-clockwise seen from outside; every function takes numpy arrays or
tensors.
"""

import os
import secrets
import shutil
from pathlib import Path
from typing import NamedTuple

import numpy as np
import torch

ArrayLike = np.ndarray | torch.Tensor

# File name extension -> trimesh's name of the format.
MESH_FORMATS = {".ply": "ply", ".obj": "obj", ".stl": "stl", ".glb": "glb"}

# Faces measured at once: bounds the memory of the measures of a large mesh.
MEASURE_BLOCK_FACES = 1 << 20


class SurfaceMeasures(NamedTuple):
    """The area of a mesh and the volume it encloses, in world units."""

    area: float
    enclosed_volume: float


def to_numpy(array: ArrayLike) -> np.ndarray:
    """``array`` as a numpy array: a tensor is detached and copied to the CPU
    when it is elsewhere; a numpy array is returned as it is.

    Args:
        array: a tensor on any device, a numpy array, or a nested sequence.

    Returns:
        A numpy array of the same dtype and shape.
    """
    if isinstance(array, torch.Tensor):
        return array.detach().cpu().numpy()
    return np.asarray(array)


def apply_affine(
    affine: ArrayLike, vertices: ArrayLike, faces: ArrayLike, normals: ArrayLike | None = None
) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
    """Carries a mesh by an affine map, such as a NIfTI header's index-to-world
    affine applied to a mesh in sample units.

    The map is computed in float64 and the vertices keep their dtype. A
    mirroring map (negative determinant) reverses the winding, so that the
    faces still wind counter-clockwise seen from outside; normals are carried
    by the inverse transpose of the linear part and made unit again.

    Args:
        affine: [4, 4] or [3, 4]: ``world = affine[:3, :3] @ (x, y, z) + affine[:3, 3]``.
        vertices: [V, 3] (x, y, z).
        faces: [F, 3] indices into ``vertices``.
        normals: [V, 3] unit vertex normals, or None.

    Returns:
        ``(vertices, faces, normals)`` as numpy arrays in the dtypes given;
        ``normals`` is None when none were given.
    """
    affine = to_numpy(affine).astype(np.float64)
    vertices, faces = to_numpy(vertices), to_numpy(faces)
    linear = affine[:3, :3]
    world = (vertices.astype(np.float64) @ linear.T + affine[:3, 3]).astype(vertices.dtype)
    if np.linalg.det(linear) < 0:
        faces = np.ascontiguousarray(faces[:, ::-1])
    if normals is not None:
        normals = to_numpy(normals)
        carried = normals.astype(np.float64) @ np.linalg.inv(linear)
        carried /= np.maximum(np.linalg.norm(carried, axis=1, keepdims=True), np.finfo(np.float64).tiny)
        normals = carried.astype(normals.dtype)
    return world, faces, normals


def surface_measures(vertices: ArrayLike, faces: ArrayLike) -> SurfaceMeasures:
    """The area of a mesh and the signed volume it encloses, both in float64.

    The volume is the sum over the faces of the signed volumes of the
    tetrahedra they span with the origin: positive for a closed surface whose
    faces wind outwards, negative for one around a cavity, and meaningless for
    an open one (see ``is_closed``). Faces are taken in blocks, so the memory
    used stays bounded for any mesh.

    Args:
        vertices: [V, 3] (x, y, z).
        faces: [F, 3] indices into ``vertices``.

    Returns:
        ``SurfaceMeasures(area, enclosed_volume)``.
    """
    vertices, faces = to_numpy(vertices), to_numpy(faces)
    area = enclosed = 0.0
    for start in range(0, len(faces), MEASURE_BLOCK_FACES):
        corners = vertices[faces[start : start + MEASURE_BLOCK_FACES]].astype(np.float64)
        a, b, c = np.moveaxis(corners, 1, 0)
        area += 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1).sum()
        enclosed += np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0
    return SurfaceMeasures(float(area), float(enclosed))


def is_closed(faces: ArrayLike) -> bool:
    """Whether the faces form a closed surface: every edge is shared by
    exactly two faces, which run along it in opposite directions.

    It reads the connectivity alone, so it is exact whatever the positions.
    A mesh of ``marching_cubes`` is closed unless the object meets the
    volume's border, where the surface stays open; an empty mesh is not
    closed.

    Args:
        faces: [F, 3] indices of vertices.

    Returns:
        True when the surface is closed.
    """
    faces = to_numpy(faces).astype(np.int64)
    if len(faces) == 0:
        return False
    count = int(faces.max()) + 1
    start, end = faces.reshape(-1), np.roll(faces, -1, axis=1).reshape(-1)
    # Each directed edge once, and its reverse once: the two lists are one set.
    forward = np.sort(start * count + end)
    backward = np.sort(end * count + start)
    return bool(np.array_equal(forward, backward) and (forward[1:] != forward[:-1]).all())


def checked_mesh(vertices: ArrayLike, faces: ArrayLike) -> tuple[np.ndarray, np.ndarray]:
    """``vertices`` and ``faces`` as numpy arrays, once they are a mesh:
    vertices [V, 3], faces [F, 3] of integers in ``[0, V)``.

    Raises:
        ValueError: for arrays that are not [N, 3], or faces outside ``[0, V)``.
        TypeError: for faces that are not integers.
    """
    vertices, faces = to_numpy(vertices), to_numpy(faces)
    if vertices.ndim != 2 or vertices.shape[1] != 3 or faces.ndim != 2 or faces.shape[1] != 3:
        raise ValueError(f"expected vertices [V, 3] and faces [F, 3], got {vertices.shape} and {faces.shape}")
    if faces.dtype.kind not in "iu":
        raise TypeError(f"faces must hold integer vertex indices, got dtype {faces.dtype}")
    if len(faces) and not (0 <= faces.min() and faces.max() < len(vertices)):
        raise ValueError(
            f"faces must index the {len(vertices)} vertices, from 0 to {len(vertices) - 1}; "
            f"they hold {faces.min()} to {faces.max()}"
        )
    return vertices, faces


def write_mesh(
    path: str | Path,
    vertices: ArrayLike,
    faces: ArrayLike,
    normals: ArrayLike | None = None,
    values: ArrayLike | None = None,
) -> None:
    """Writes a triangle mesh to ``path`` in the format its extension names.

    The file is written under a temporary name in the same folder and renamed
    over ``path`` once complete: a write that fails (a full disk, a file size
    limit) leaves no partial file, and an existing file at ``path`` untouched.
    A device or a pipe (``/dev/stdout``) is written in place.

    Args:
        path: the file to write: ``.ply`` (binary), ``.obj``, ``.stl``
            (binary) or ``.glb``.
        vertices: [V, 3] (x, y, z).
        faces: [F, 3] indices into ``vertices``.
        normals: [V, 3] vertex normals, or None. They are written by the
            formats that hold them (all but STL, which stores one normal per
            face).
        values: [V] or [V, C] numbers at the vertices, or None: written into
            a PLY file as the vertex property ``value`` (``value_0``,
            ``value_1``, ... for channels), in their dtype.

    Raises:
        ValueError: for an unknown extension, arrays that are not [N, 3], or
            faces outside ``[0, V)``, values that are not one row per vertex
            or for another format than PLY; nothing is written then.
        TypeError: for faces that are not integers.
        OSError: when the file cannot be written.
    """
    import trimesh

    file_format = MESH_FORMATS.get(Path(path).suffix.lower())
    if file_format is None:
        raise ValueError(f"unknown mesh format {Path(path).suffix!r} of {path}; use one of {', '.join(MESH_FORMATS)}")
    vertices, faces = checked_mesh(vertices, faces)
    with_normals = normals is not None
    mesh = trimesh.Trimesh(
        vertices, faces, vertex_normals=to_numpy(normals) if with_normals else None, process=False, validate=False
    )
    if values is not None:
        mesh.vertex_attributes.update(_value_properties(values, len(vertices), file_format))
    if file_format == "ply":
        data = trimesh.exchange.ply.export_ply(mesh, encoding="binary", vertex_normal=with_normals)
    elif file_format == "obj":
        data = trimesh.exchange.obj.export_obj(mesh, include_normals=with_normals, header=None)
    elif file_format == "stl":
        data = trimesh.exchange.stl.export_stl(mesh)
    else:
        data = trimesh.exchange.gltf.export_glb(trimesh.Scene(mesh), include_normals=with_normals)
    _replace_file(path, data.encode("utf-8") if isinstance(data, str) else data)


def _value_properties(values, vertex_count, file_format):
    """PLY vertex properties of ``values`` [V] or [V, C]: value, or value_0, value_1, ..."""
    if file_format != "ply":
        raise ValueError(f"values at the vertices are written into PLY files only, not {file_format.upper()}")
    values = to_numpy(values)
    if values.ndim not in (1, 2) or len(values) != vertex_count:
        raise ValueError(f"values must be [V] or [V, C] for the {vertex_count} vertices, got {values.shape}")
    if values.ndim == 1:
        return {"value": values}
    return {f"value_{channel}": values[:, channel] for channel in range(values.shape[1])}


def _replace_file(path, data):
    """Writes ``data`` to a new file beside ``path`` and renames it over ``path``."""
    target = Path(os.path.realpath(path))  # through a symbolic link to the file it names
    if target.exists() and not target.is_file():
        # A device or a pipe (/dev/null, /dev/stdout) is written in place: it
        # must never be replaced by a file.
        with open(target, "wb") as file:
            file.write(data)
        return

    def write(temporary):
        # Created as open() creates a file, with the permissions the umask leaves.
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)

    replace_through_temporary(target, write)


def replace_through_temporary(target: Path, write) -> None:
    """Calls ``write(temporary)`` to create a new file beside ``target``, then
    renames it over ``target`` (keeping ``target``'s permissions): readers see
    the old file or the whole new one, and a failure leaves no partial file."""
    temporary = target.with_name(f".{target.name}.{secrets.token_hex(4)}.tmp")
    try:
        write(str(temporary))
        if target.exists():
            shutil.copymode(target, temporary)
        os.replace(temporary, target)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
