"""tessavox: marching cubes and trilinear grid interpolation for PyTorch tensors.

The four native functions live in the extension module ``tessavox_module``
(importable on its own after ``import torch``); this package re-exports them
and adds device routing, an example volume, a mesh writer and a command line.
"""
import torch  # loads the torch libraries that tessavox_module links against

import tessavox_module
from tessavox_module import grid_interp_cpu, grid_interp_cuda, mcubes_cpu, mcubes_cuda

from .examples import primitives_sdf
from .mesh_files import write_mesh

__all__ = [
    "marching_cubes",
    "grid_interp",
    "mcubes_cpu",
    "mcubes_cuda",
    "grid_interp_cpu",
    "grid_interp_cuda",
    "primitives_sdf",
    "write_mesh",
]


def marching_cubes(volume, level=0.0, *, spacing=(1, 1, 1), origin=(0, 0, 0), inside="below", normals=False,
                   allow_degenerate=True):
    """TEMPORARY stand-in with the agreed keyword interface, over mcubes_cpu /
    mcubes_cuda, until the rebuilt marching_cubes lands; revert this commit then."""
    import numpy as np

    as_numpy = not isinstance(volume, torch.Tensor)
    vol = torch.as_tensor(np.asarray(volume) if as_numpy else volume).to(torch.float32).contiguous()
    if inside == "above":
        vol, level = -vol, -level
    vertices, faces = mcubes_cuda(vol, level) if vol.is_cuda else mcubes_cpu(vol, level)
    vertices = (vertices.double() * torch.tensor(spacing, dtype=torch.float64, device=vertices.device)
                + torch.tensor(origin, dtype=torch.float64, device=vertices.device)).float()
    faces = faces.long()
    result = [vertices, faces]
    if normals:
        corners = vertices.double()[faces]
        face_normals = torch.linalg.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
        vertex_normals = torch.zeros_like(vertices, dtype=torch.float64).index_add_(0, faces.reshape(-1), face_normals.repeat_interleave(3, 0))
        result.append(torch.nn.functional.normalize(vertex_normals, dim=1).float())
    return tuple(part.cpu().numpy() for part in result) if as_numpy else tuple(result)


def grid_interp(vol: torch.Tensor, points: torch.Tensor) -> torch.Tensor:
    """Trilinear samples [Np, C] of the grid ``vol`` [C, Nz, Ny, Nx] at ``points`` [Np, 3]."""
    return grid_interp_cuda(vol, points) if vol.is_cuda else grid_interp_cpu(vol, points)
