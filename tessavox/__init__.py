"""tessavox: marching cubes and trilinear grid interpolation for PyTorch tensors.

The four native functions live in the extension module ``tessavox_module``
(importable on its own after ``import torch``); this package re-exports them
and adds device routing, gradients for grid interpolation (from the library's
own native module ``tessavox._C``), an example volume, a PLY writer and a
command line.
"""
import torch  # loads the torch libraries that tessavox_module links against

import tessavox_module
from tessavox_module import grid_interp_cpu, grid_interp_cuda, mcubes_cpu, mcubes_cuda

from .examples import primitives_sdf
from .interpolation import grid_interp, normalized_to_sample_coordinates
from .ply import write_ply

__all__ = [
    "marching_cubes",
    "grid_interp",
    "normalized_to_sample_coordinates",
    "mcubes_cpu",
    "mcubes_cuda",
    "grid_interp_cpu",
    "grid_interp_cuda",
    "primitives_sdf",
    "write_ply",
]


def marching_cubes(vol: torch.Tensor, threshold: float):
    """Iso-surface of ``vol`` [Nz, Ny, Nx] at ``threshold`` as ``[vertices, faces]``.

    On the CPU the mesh is welded (shared vertices); on a CUDA device it is a
    triangle soup where face i is (3i, 3i + 1, 3i + 2). Vertices are (x, y, z)
    in sample units, x along the last axis.
    """
    return mcubes_cuda(vol, threshold) if vol.is_cuda else mcubes_cpu(vol, threshold)

