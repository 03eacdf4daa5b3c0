"""Triangle meshes as ``marching_cubes`` returns them: placement in the world by
an affine, measures, whether the surface is closed, numpy arrays and files;
and the meshes of ``label_surfaces`` with their face labels, written whole or
one file per label.

Vertices are [V, 3] (x, y, z) and faces [F, 3] indices into them, wound
counter-clockwise seen from outside; every function takes numpy arrays or
tensors.
"""

import os
import secrets
import shutil
from collections.abc import Iterator, Sequence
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
    face_labels: ArrayLike | None = None,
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
        face_labels: [F, 2] integer labels of the faces, as
            ``label_surfaces`` returns them, or None: written into a PLY file
            as the face properties ``label_inside`` (the label the face's
            normal points away from) and ``label_outside`` (the one it points
            into). 8-, 16- and 32-bit ids keep their type; 64-bit ids are
            written as ``int``/``uint`` when every one fits in 32 bits, so
            that readers without 64-bit types (plyfile, MeshLab) open the
            file, and otherwise as ``int64``/``uint64``, which trimesh reads
            exactly.

    Raises:
        ValueError: for an unknown extension, arrays that are not [N, 3], or
            faces outside ``[0, V)``, values that are not one row per vertex,
            face labels that are not [F, 2], or values or face labels for
            another format than PLY; nothing is written then.
        TypeError: for faces or face labels that are not integers.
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
    if face_labels is not None:
        mesh.face_attributes.update(_label_properties(face_labels, len(faces), file_format))
    _replace_file(path, _MESH_WRITERS[file_format](mesh, with_normals))


# trimesh is imported when a file is written, not with tessavox.mesh.
def _ply_bytes(mesh, with_normals):
    import trimesh

    return trimesh.exchange.ply.export_ply(mesh, encoding="binary", vertex_normal=with_normals)


def _obj_bytes(mesh, with_normals):
    import trimesh

    return trimesh.exchange.obj.export_obj(mesh, include_normals=with_normals, header=None).encode("utf-8")


def _stl_bytes(mesh, with_normals):
    import trimesh

    return trimesh.exchange.stl.export_stl(mesh)


def _glb_bytes(mesh, with_normals):
    import trimesh

    return trimesh.exchange.gltf.export_glb(trimesh.Scene(mesh), include_normals=with_normals)


# trimesh's name of a format -> the bytes of a mesh's file in it.
_MESH_WRITERS = {"ply": _ply_bytes, "obj": _obj_bytes, "stl": _stl_bytes, "glb": _glb_bytes}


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


def _label_properties(face_labels, face_count, file_format):
    """PLY face properties of ``face_labels`` [F, 2]: label_inside and label_outside."""
    if file_format != "ply":
        raise ValueError(f"face labels are written into PLY files only, not {file_format.upper()}")
    face_labels = checked_face_labels(face_labels, face_count)
    written = face_labels.astype(_ply_label_dtype(face_labels), copy=False)
    return {"label_inside": written[:, 0], "label_outside": written[:, 1]}


def checked_face_labels(face_labels: ArrayLike, face_count: int) -> np.ndarray:
    """``face_labels`` as a numpy array, once it is two integer labels for
    each of ``face_count`` faces.

    Raises:
        ValueError: for an array that is not [F, 2].
        TypeError: for labels that are not integers (booleans included).
    """
    face_labels = to_numpy(face_labels)
    if face_labels.shape != (face_count, 2):
        raise ValueError(f"face_labels must be [F, 2] for the {face_count} faces, got {face_labels.shape}")
    if face_labels.dtype.kind not in "iu":
        raise TypeError(f"face_labels must hold integer labels, got dtype {face_labels.dtype}")
    return face_labels


def _ply_label_dtype(labels):
    """The labels' dtype, or its 32-bit counterpart for 64-bit labels that all
    fit: PLY's own types stop at 32 bits, and readers such as plyfile refuse
    a file with a 64-bit property."""
    if labels.dtype.itemsize < 8:
        return labels.dtype
    narrow = np.dtype(np.int32 if labels.dtype.kind == "i" else np.uint32)
    limits = np.iinfo(narrow)
    if labels.size == 0 or (labels.min() >= limits.min and labels.max() <= limits.max):
        return narrow
    return labels.dtype


# The formats write_label_meshes writes: a file per label, or one scene.
LABEL_FILE_FORMATS = ("ply", "glb")


def write_label_meshes(
    folder: str | Path,
    vertices: ArrayLike,
    faces: ArrayLike,
    face_labels: ArrayLike,
    ids: Sequence[int] | ArrayLike | None = None,
    background: int = 0,
    file_format: str = "ply",
) -> list[Path]:
    """Writes each label's own mesh of a mesh of ``label_surfaces`` into
    ``folder``: its faces wound outward from the label, and only the vertices
    they use, in their order in the whole mesh (as ``label_mesh`` gives it).

    A wall between two labels is in both labels' meshes, with the same
    vertices. The files are named by the label: ``label_<id>.ply``, one per
    label, or one ``labels.glb`` holding one mesh node per label, named
    ``label_<id>``. Each file is written under a temporary name in the folder
    and renamed over an existing one; a symbolic link of that name is
    replaced, never followed, so nothing is written outside ``folder``.
    Files of labels not written (from an earlier run) are left as they are.

    Args:
        folder: the folder to write into; made, with its parents, when missing.
        vertices: [V, 3] (x, y, z).
        faces: [F, 3] indices into ``vertices``.
        face_labels: [F, 2] integers: the label each face's normal points
            away from, then the one it points into.
        ids: the labels to write, each of which must bound some face; None
            for every label of ``face_labels`` but ``background``.
        background: the label around the objects, which has no file.
        file_format: "ply" (binary) or "glb".

    Returns:
        The files written, in increasing order of the labels for PLY.

    Raises:
        ValueError: for arrays that are not a mesh with face labels, an id
            that bounds no face, is the background or does not fit the
            labels' dtype, or an unknown format; nothing is written then.
        TypeError: for faces, face labels or ids that are not integers.
        OSError: when the folder or a file cannot be written.
    """
    import trimesh

    if file_format not in LABEL_FILE_FORMATS:
        raise ValueError(f"file_format must be one of {', '.join(LABEL_FILE_FORMATS)}, got {file_format!r}")
    vertices, faces = checked_mesh(vertices, faces)
    face_labels = checked_face_labels(face_labels, len(faces))
    wanted = _wanted_labels(face_labels, ids, background)
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    pieces = label_pieces(vertices, faces, face_labels, wanted)
    if file_format == "glb":
        scene = trimesh.Scene()
        for label, label_vertices, label_faces in pieces:
            name = f"label_{label}"
            scene.add_geometry(_trimesh(label_vertices, label_faces), geom_name=name, node_name=name)
        path = folder / "labels.glb"
        _replace_entry(path, trimesh.exchange.gltf.export_glb(scene))
        return [path]
    written = []
    for label, label_vertices, label_faces in pieces:
        path = folder / f"label_{label}.ply"
        _replace_entry(path, _ply_bytes(_trimesh(label_vertices, label_faces), with_normals=False))
        written.append(path)
    return written


def _trimesh(vertices, faces):
    import trimesh

    return trimesh.Trimesh(vertices, faces, process=False, validate=False)


def _wanted_labels(face_labels, ids, background):
    """The labels to write, in face_labels' dtype, sorted: ``ids``, each
    checked, or every label but the background."""
    present = np.unique(face_labels)
    background = _label_of_dtype(background, face_labels.dtype, "background")
    if ids is None:
        return present[present != background]
    values = to_numpy(ids).reshape(-1).tolist() if isinstance(ids, np.ndarray | torch.Tensor) else list(ids)
    wanted = np.array([_label_of_dtype(value, face_labels.dtype, "ids") for value in values], dtype=face_labels.dtype)
    for label in wanted:
        if label == background:
            raise ValueError(f"ids: {label} is the background, which bounds the objects and has no mesh of its own")
    absent = wanted[~np.isin(wanted, present)]
    if len(absent):
        raise ValueError(f"ids: no face bounds label {absent[0]}; the labels present are {_few(present)}")
    return np.unique(wanted)


def _label_of_dtype(value, dtype, name):
    """``value``, a whole number, checked to be a label of ``dtype``."""
    if isinstance(value, bool | np.bool_) or not isinstance(value, int | np.integer):
        raise TypeError(f"{name} must hold whole numbers, got {value!r}")
    limits = np.iinfo(dtype)
    if not limits.min <= value <= limits.max:
        raise ValueError(f"{name}: {value} is not a label of dtype {dtype} ({limits.min} to {limits.max})")
    return dtype.type(value)


def _few(labels, shown=8):
    """At most ``shown`` labels as text, and how many others."""
    text = ", ".join(str(label) for label in labels[:shown])
    return text + (f" and {len(labels) - shown} more" if len(labels) > shown else "")


def label_pieces(
    vertices: np.ndarray, faces: np.ndarray, face_labels: np.ndarray, labels: np.ndarray
) -> Iterator[tuple[int, np.ndarray, np.ndarray]]:
    """``(label, vertices, faces)`` of each of ``labels`` (sorted, of
    face_labels' dtype) in turn: its faces in their order in the whole mesh,
    reversed where the label is the one their normal points into, and the
    vertices they use. One sort of the faces by label serves every label, so
    many labels cost no more than a few."""
    face_count = len(faces)
    sides = np.concatenate([face_labels[:, 0], face_labels[:, 1]])
    # Entry k < F is face k seen from column 0, entry F + k the same face from column 1.
    entries = np.flatnonzero(np.isin(sides, labels))
    entries = entries[np.lexsort((entries % face_count, sides[entries]))]
    grouped = sides[entries]
    starts = np.searchsorted(grouped, labels, side="left")
    ends = np.searchsorted(grouped, labels, side="right")
    for label, start, end in zip(labels, starts, ends, strict=True):
        chosen = entries[start:end]
        label_faces = faces[chosen % face_count]
        # Reversed as label_mesh reverses them: the first corner kept.
        inward = chosen >= face_count
        label_faces[inward] = label_faces[inward][:, [0, 2, 1]]
        used = np.unique(label_faces)
        remapped = np.searchsorted(used, label_faces).astype(faces.dtype, copy=False)
        yield int(label), vertices[used], remapped


def _replace_entry(path, data):
    """Writes ``data`` to a new file beside ``path`` and renames it over the
    folder's entry ``path``: a symbolic link is replaced, not followed."""
    replace_through_temporary(path, lambda temporary: _write_new_file(temporary, data))


def _replace_file(path, data):
    """Writes ``data`` to a new file beside ``path`` and renames it over ``path``."""
    target = Path(os.path.realpath(path))  # through a symbolic link to the file it names
    if target.exists() and not target.is_file():
        # A device or a pipe (/dev/null, /dev/stdout) is written in place: it
        # must never be replaced by a file.
        with open(target, "wb") as file:
            file.write(data)
        return

    replace_through_temporary(target, lambda temporary: _write_new_file(temporary, data))


def _write_new_file(path, data):
    # Created as open() creates a file, with the permissions the umask leaves.
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    with os.fdopen(descriptor, "wb") as file:
        file.write(data)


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
