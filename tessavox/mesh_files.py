"""Writing meshes to files, through trimesh."""
from pathlib import Path

import numpy as np

# File name extension -> trimesh's name of the format.
MESH_FORMATS = {".ply": "ply", ".obj": "obj", ".stl": "stl", ".glb": "glb"}


def write_mesh(path, vertices, faces, normals=None) -> None:
    """Writes a triangle mesh to ``path`` in the format its extension names:
    ``.ply`` (binary), ``.obj``, ``.stl`` (binary) or ``.glb``.

    ``vertices`` [V, 3] and ``faces`` [F, 3] may be numpy arrays or tensors.
    Vertex ``normals`` [V, 3], when given, are written by the formats that
    hold them (all but STL, which stores one normal per face).
    """
    import trimesh

    file_format = MESH_FORMATS.get(Path(path).suffix.lower())
    if file_format is None:
        raise ValueError(f"unknown mesh format {Path(path).suffix!r} of {path}; use one of {', '.join(MESH_FORMATS)}")
    vertices, faces = _numpy(vertices), _numpy(faces)
    if vertices.ndim != 2 or vertices.shape[1] != 3 or faces.ndim != 2 or faces.shape[1] != 3:
        raise ValueError(f"expected vertices [V, 3] and faces [F, 3], got {vertices.shape} and {faces.shape}")
    mesh = trimesh.Trimesh(vertices, faces, vertex_normals=_numpy(normals) if normals is not None else None,
                           process=False, validate=False)
    with_normals = normals is not None
    if file_format == "ply":
        data = trimesh.exchange.ply.export_ply(mesh, encoding="binary", vertex_normal=with_normals)
    elif file_format == "obj":
        data = trimesh.exchange.obj.export_obj(mesh, include_normals=with_normals, header=None)
    elif file_format == "stl":
        data = trimesh.exchange.stl.export_stl(mesh)
    else:
        data = trimesh.exchange.gltf.export_glb(trimesh.Scene(mesh), include_normals=with_normals)
    Path(path).write_bytes(data.encode("utf-8") if isinstance(data, str) else data)


def _numpy(array):
    return array.detach().cpu().numpy() if hasattr(array, "detach") else np.asarray(array)
