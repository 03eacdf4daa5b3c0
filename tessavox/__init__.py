"""tessavox: marching cubes and trilinear grid interpolation for PyTorch tensors.

``marching_cubes`` is the library's iso-surface extraction (native core in
``tessavox._C``). The four exact functions of the extension module
``tessavox_module`` (importable on its own after ``import torch``) are
re-exported as they are; the package also offers an example volume, a mesh
writer and a command line.
"""
import torch  # loads the torch libraries that tessavox_module links against

import tessavox_module
from tessavox_module import grid_interp_cpu, grid_interp_cuda, mcubes_cpu, mcubes_cuda

from .examples import primitives_sdf
from .mesh_files import write_mesh
from .surface import marching_cubes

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


def grid_interp(vol: torch.Tensor, points: torch.Tensor) -> torch.Tensor:
    """Trilinear samples [Np, C] of the grid ``vol`` [C, Nz, Ny, Nx] at ``points`` [Np, 3]."""
    return grid_interp_cuda(vol, points) if vol.is_cuda else grid_interp_cpu(vol, points)
