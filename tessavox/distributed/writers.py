"""Writing a mesh block by block: one PLY file whose blocks write their
vertices and faces at offsets known from the prefix sums, or a folder of
Neuroglancer's precomputed legacy mesh fragments, one file per block."""

import json
import os
import secrets
import shutil
from pathlib import Path
from typing import NamedTuple

import numpy as np
import torch

from ..mesh import replace_through_temporary
from .stitch import _global_faces

# The object number of the surface in a folder of fragments.
FRAGMENTS_OBJECT = 1
# Faces of a PLY file hold 32-bit vertex indices.
PLY_MAX_VERTICES = 2**32 - 1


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
        """From the stats of every block, as stitch._block_stats gives them."""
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


def write_fragments_folder(output, write):
    """Runs ``write(temporary)``, which writes the fragment files into a new
    folder and returns their names, adds the folder's info files and renames
    it to ``output`` once complete: a failure leaves nothing at ``output``."""
    target = Path(os.path.realpath(output))
    temporary = target.with_name(f".{target.name}.{secrets.token_hex(4)}.tmp")
    temporary.mkdir()
    try:
        fragments = write(temporary)
        # What the fragment writes of lost workers left half done.
        for partial in temporary.glob(".*"):
            partial.unlink()
        (temporary / "info").write_text(json.dumps({"@type": "neuroglancer_legacy_mesh"}))
        (temporary / f"{FRAGMENTS_OBJECT}:0").write_text(json.dumps({"fragments": fragments}))
        os.rename(temporary, target)
    except BaseException:
        shutil.rmtree(temporary, ignore_errors=True)
        raise


def _write_fragment(folder, mesh, span):
    """The block's mesh as one fragment file: its vertices (its own and the
    copies of its neighbours' it references, bit for bit theirs) and its
    triangles; None for a block without triangles.

    Written whole under a name of its own, then renamed: a task run again
    after a lost worker, or twice at once, replaces the file with the same
    bytes."""
    if len(mesh.faces) == 0:
        return None
    name = "block_{}_{}_{}".format(*span.index)
    partial = Path(folder) / f".{name}.{secrets.token_hex(4)}"
    with open(partial, "xb") as file:
        file.write(np.uint32(len(mesh.vertices)).astype("<u4").tobytes())
        file.write(mesh.vertices.astype("<f4").tobytes())
        file.write(mesh.faces.astype("<u4").tobytes())
    os.replace(partial, Path(folder) / name)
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
    header's length.

    Neither truncates nor refuses a file that is there: run again after a
    lost worker, it writes the same header and size over what the blocks
    may have written already."""
    vertices, faces = int(first_vertices[-1]), int(first_faces[-1])
    vertex, face, properties, index_name = _ply_records(surface, vertices)
    header = "\n".join(
        ["ply", "format binary_little_endian 1.0", f"element vertex {vertices}", *properties]
        + [f"element face {faces}", f"property list uchar {index_name} vertex_indices", "end_header", ""]
    ).encode("ascii")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o666), "wb") as file:
        file.write(header)
        file.truncate(len(header) + vertices * vertex.itemsize + faces * face.itemsize)
    return len(header)


def _write_block(path, header_length, mesh, flat, neighbours, summaries, first_vertices, first_faces, surface):
    """Writes one block's vertices and faces at their places in the PLY file."""
    faces = _global_faces(mesh, flat, neighbours, summaries, first_vertices, surface)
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
