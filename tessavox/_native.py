"""The one seam between the Python package and native code: which native
functions a form of the library runs on.

The built forms are the CPU and CUDA ones of ``tessavox._C`` (the forward
grid interpolation is the exact ``grid_interp_cpu`` / ``grid_interp_cuda``);
``emulated()`` is the test build ``tessavox_emulated``, whose device is the
CPU, so that tests run the device code of the library on any machine.
"""

from collections.abc import Callable
from typing import NamedTuple

import torch

import tessavox_module

from . import _C


class NativeForm(NamedTuple):
    """The native functions one form of the library runs on."""

    name: str
    marching_cubes: Callable  # the signature of tessavox._C.marching_cubes
    grid_interp_forward: Callable  # (vol, points) -> [Np, C]: float32, contiguous inputs
    grid_interp_backward: Callable  # the signature of tessavox._C.grid_interp_backward


CPU = NativeForm("cpu", _C.marching_cubes, tessavox_module.grid_interp_cpu, _C.grid_interp_backward)
CUDA = NativeForm("cuda", _C.marching_cubes, tessavox_module.grid_interp_cuda, _C.grid_interp_backward)


def for_device(device: torch.device) -> NativeForm:
    """The built form that runs on ``device``."""
    return CUDA if device.type == "cuda" else CPU


def emulated() -> NativeForm:
    """The device code of the library on the emulated device (the test build)."""
    import tessavox_emulated

    return NativeForm(
        "emulated",
        tessavox_emulated.marching_cubes,
        tessavox_emulated.grid_interp_cuda,
        tessavox_emulated.grid_interp_backward,
    )
