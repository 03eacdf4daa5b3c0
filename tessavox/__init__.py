"""tessavox: marching cubes and trilinear grid interpolation for PyTorch tensors.

``marching_cubes`` and ``grid_interp`` are the library's functions (native
core in ``tessavox._C``): watertight meshes in world units, and trilinear
sampling with gradients for the grid and the points; ``label_surfaces`` and
``label_mesh`` mesh label maps, every label in one pass, with shared walls. The four exact functions
of the extension module ``tessavox_module`` (importable on its own after
``import torch``) are re-exported as they are; the package also offers an
example volume, a suggested level (``suggest_level``), connected components
(``mesh_components``, ``keep_components``), smoothing and decimation
(``smooth_mesh``, ``decimate_mesh``, with optional libraries),
``tessavox.mesh`` (placing, measuring and writing meshes, one file per label too), the
meshing of a callable brick by brick (``mesh_function``) and a command line.

The public names load on first use, so that the command line answers
``--help`` and option errors without loading torch. Importing the package
checks first that the running torch is the one the native modules were built
against: an extension loaded by another torch can crash the process.
"""

import importlib
import importlib.util
import sys
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from tessavox_module import grid_interp_cpu, grid_interp_cuda, mcubes_cpu, mcubes_cuda

    from .components import keep_components, mesh_components
    from .examples import primitives_sdf
    from .fields import mesh_function
    from .interpolation import grid_interp, normalized_to_sample_coordinates
    from .labels import label_mesh, label_surfaces
    from .levels import suggest_level
    from .mesh import write_label_meshes, write_mesh
    from .mesh_filters import decimate_mesh, smooth_mesh
    from .surface import marching_cubes

# Public name -> the module that defines it.
_PUBLIC_NAMES = {
    "marching_cubes": "tessavox.surface",
    "label_surfaces": "tessavox.labels",
    "label_mesh": "tessavox.labels",
    "grid_interp": "tessavox.interpolation",
    "normalized_to_sample_coordinates": "tessavox.interpolation",
    "mcubes_cpu": "tessavox_module",
    "mcubes_cuda": "tessavox_module",
    "grid_interp_cpu": "tessavox_module",
    "grid_interp_cuda": "tessavox_module",
    "primitives_sdf": "tessavox.examples",
    "mesh_function": "tessavox.fields",
    "write_mesh": "tessavox.mesh",
    "write_label_meshes": "tessavox.mesh",
    "suggest_level": "tessavox.levels",
    "mesh_components": "tessavox.components",
    "keep_components": "tessavox.components",
    "smooth_mesh": "tessavox.mesh_filters",
    "decimate_mesh": "tessavox.mesh_filters",
}

__all__ = [
    "marching_cubes",
    "label_surfaces",
    "label_mesh",
    "grid_interp",
    "normalized_to_sample_coordinates",
    "mcubes_cpu",
    "mcubes_cuda",
    "grid_interp_cpu",
    "grid_interp_cuda",
    "primitives_sdf",
    "mesh_function",
    "write_mesh",
    "write_label_meshes",
    "suggest_level",
    "mesh_components",
    "keep_components",
    "smooth_mesh",
    "decimate_mesh",
]


def _running_torch_version():
    """torch.__version__ of the torch this process loads, read from
    torch/version.py without importing torch when it is not loaded yet."""
    if "torch" in sys.modules:
        return sys.modules["torch"].__version__
    torch_package = importlib.util.find_spec("torch")
    if torch_package is None or not torch_package.submodule_search_locations:
        return None
    for folder in torch_package.submodule_search_locations:
        version_file = importlib.util.spec_from_file_location("_tessavox_torch_version", f"{folder}/version.py")
        if version_file is not None:
            version = importlib.util.module_from_spec(version_file)
            try:
                version_file.loader.exec_module(version)
            except OSError:
                continue
            return version.__version__
    return None


def _check_torch_version():
    try:
        from ._built_with import TORCH_VERSION
    except ImportError:
        # A source tree whose native modules were built elsewhere: nothing recorded.
        return
    running = _running_torch_version()
    # Without torch the native modules cannot load at all (their torch
    # libraries are missing), which fails cleanly on first use.
    if running is not None and running != TORCH_VERSION:
        raise ImportError(
            f"tessavox was built against torch {TORCH_VERSION} but torch {running} is installed: "
            "rebuild it against this torch (pip install --no-build-isolation --force-reinstall --no-deps .) "
            f"or install torch=={TORCH_VERSION.split('+')[0]}"
        )


_check_torch_version()


def __getattr__(name):
    module_name = _PUBLIC_NAMES.get(name)
    if module_name is None:
        raise AttributeError(f"module 'tessavox' has no attribute {name!r}")
    if module_name == "tessavox_module":
        import torch  # noqa: F401  (loads the torch libraries that tessavox_module links against)
    value = getattr(importlib.import_module(module_name), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
