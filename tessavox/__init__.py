"""tessavox: marching cubes and trilinear grid interpolation for PyTorch tensors.

``marching_cubes`` and ``grid_interp`` are the library's functions (native
core in ``tessavox._C``): watertight meshes in world units, and trilinear
sampling with gradients for the grid and the points. The four exact functions
of the extension module ``tessavox_module`` (importable on its own after
``import torch``) are re-exported as they are; the package also offers an
example volume, ``tessavox.mesh`` (placing, measuring and writing meshes) and
a command line.
"""

import torch  # noqa: F401  (loads the torch libraries that tessavox_module links against)

from tessavox_module import grid_interp_cpu, grid_interp_cuda, mcubes_cpu, mcubes_cuda

from .examples import primitives_sdf
from .interpolation import grid_interp, normalized_to_sample_coordinates
from .mesh import write_mesh
from .surface import marching_cubes

__all__ = [
    "marching_cubes",
    "grid_interp",
    "normalized_to_sample_coordinates",
    "mcubes_cpu",
    "mcubes_cuda",
    "grid_interp_cpu",
    "grid_interp_cuda",
    "primitives_sdf",
    "write_mesh",
]
