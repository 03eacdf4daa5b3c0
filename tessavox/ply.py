"""Binary little-endian PLY output for meshes from marching cubes."""
from pathlib import Path

import numpy as np
import torch


def write_ply(path, vertices: torch.Tensor, faces: torch.Tensor) -> None:
    """Writes float32 vertices [V, 3] and int32 faces [F, 3] to ``path``."""
    verts = np.ascontiguousarray(vertices.detach().cpu().numpy(), dtype="<f4")
    tris = faces.detach().cpu().numpy().astype("<i4", copy=False)
    if verts.ndim != 2 or verts.shape[1] != 3 or tris.ndim != 2 or tris.shape[1] != 3:
        raise ValueError(f"expected vertices [V, 3] and faces [F, 3], got {verts.shape} and {tris.shape}")
    header = (
        "ply\nformat binary_little_endian 1.0\n"
        f"element vertex {len(verts)}\nproperty float x\nproperty float y\nproperty float z\n"
        f"element face {len(tris)}\nproperty list uchar int vertex_indices\nend_header\n"
    )
    records = np.empty(len(tris), dtype=[("count", "u1"), ("indices", "<i4", (3,))])
    records["count"] = 3
    records["indices"] = tris
    with Path(path).open("wb") as out:
        out.write(header.encode("ascii"))
        out.write(verts.tobytes())
        out.write(records.tobytes())
