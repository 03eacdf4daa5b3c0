"""The one seam between the Python package and native code: which native
functions a form of the library runs on.

The built forms are the CPU and CUDA ones of ``tessavox._C`` (both run on
its operators ``torch.ops.tessavox.*``, which dispatch on the device);
``emulated()`` is the test build ``tessavox_emulated``, whose device is the
CPU, so that tests run the device code of the library on any machine.
It also puts inputs in the layout native code reads: numpy arrays as
tensors, and tensors contiguous and aligned. The operators' Python halves
(fake forms, autograd) come from ``tessavox._operators``.
"""

import functools
import warnings
from collections.abc import Callable
from typing import NamedTuple

import numpy as np
import torch

from . import _C, _operators


class NativeForm(NamedTuple):
    """The native functions one form of the library runs on."""

    name: str
    marching_cubes: Callable  # the operator torch.ops.tessavox.marching_cubes
    marching_cubes_with_progress: Callable  # tessavox._C.marching_cubes, which reports progress to a callable
    vertex_normals: Callable  # the operator torch.ops.tessavox.vertex_normals
    edge_vertices: Callable  # the operator torch.ops.tessavox.edge_vertices (defined in tessavox._operators)
    grid_interp_forward: Callable  # the operator torch.ops.tessavox.grid_interp
    grid_interp_backward: Callable  # the operator torch.ops.tessavox.grid_interp_backward
    # The operators torch.ops.tessavox.coincident_vertices, merge_vertices_
    # and remove_rows_, or None where tensor operations merge vertices (on
    # devices).
    coincident_vertices: Callable | None
    merge_vertices: Callable | None
    remove_rows: Callable | None
    label_surfaces: Callable  # the operator torch.ops.tessavox.label_surfaces


_OPERATORS = torch.ops.tessavox
CPU = NativeForm(
    "cpu",
    _OPERATORS.marching_cubes,
    _C.marching_cubes,
    _OPERATORS.vertex_normals,
    _OPERATORS.edge_vertices,
    _OPERATORS.grid_interp,
    _OPERATORS.grid_interp_backward,
    _OPERATORS.coincident_vertices,
    _OPERATORS.merge_vertices_,
    _OPERATORS.remove_rows_,
    _OPERATORS.label_surfaces,
)
CUDA = CPU._replace(name="cuda", coincident_vertices=None, merge_vertices=None, remove_rows=None)


def for_device(device: torch.device) -> NativeForm:
    """The built form that runs on ``device``."""
    return CUDA if device.type == "cuda" else CPU


@functools.cache
def emulated() -> NativeForm:
    """The device code of the library on the emulated device (the test build),
    its operators in the namespace tessavox_emulated."""
    import tessavox_emulated

    _operators.register("tessavox_emulated")
    operators = torch.ops.tessavox_emulated
    return NativeForm(
        "emulated",
        operators.marching_cubes,
        tessavox_emulated.marching_cubes,
        operators.vertex_normals,
        operators.edge_vertices,
        operators.grid_interp,
        operators.grid_interp_backward,
        None,
        None,
        None,
        operators.label_surfaces,
    )


def tensor_from_numpy(array: np.ndarray, name: str) -> torch.Tensor:
    """``array`` as a CPU tensor, sharing its memory where torch can: a copy
    in the machine's byte order, with positive strides, and float64 for a
    longdouble array (which torch does not hold). Booleans stay booleans.

    Raises:
        TypeError: for an array of anything but real numbers or booleans.
    """
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, got numpy dtype {array.dtype}")
    if array.dtype.kind == "f" and array.dtype.itemsize > 8:
        array = array.astype(np.float64)
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    if any(stride < 0 for stride in array.strides):
        # A reversed view, such as volume[::-1]: torch takes positive strides
        # only. A copy, not np.ascontiguousarray, which returns the view as it
        # is when the reversed axis has extent 1 (numpy counts it contiguous).
        array = array.copy()
    with warnings.catch_warnings():
        # A read-only array is fine: inputs are read, never written.
        warnings.simplefilter("ignore", UserWarning)
        return torch.from_numpy(array)


def as_real_tensor(array: torch.Tensor | np.ndarray, name: str) -> torch.Tensor:
    """``array`` as a tensor of real numbers or booleans: numpy arrays as
    ``tensor_from_numpy`` takes them, tensors as they are.

    Raises:
        TypeError: for anything else, or complex numbers.
    """
    if isinstance(array, np.ndarray):
        array = tensor_from_numpy(array, name)
    if not isinstance(array, torch.Tensor):
        raise TypeError(f"{name} must be a torch tensor or a numpy array, got {type(array).__name__}")
    if array.is_complex():
        raise TypeError(f"{name} must hold real numbers, got {array.dtype}")
    return array


def native_layout(t: torch.Tensor, dtype: torch.dtype) -> torch.Tensor:
    """``t`` in ``dtype``, contiguous and aligned to its element size, as native
    code reads it; one copy at most, none when ``t`` is already so."""
    # to() copies when the dtype changes, contiguous() when it did not and the
    # layout is another.
    t = t.to(dtype=dtype, memory_format=torch.contiguous_format).contiguous()
    # A view of a buffer at an odd offset (np.frombuffer, a memmap): native
    # code loads whole elements, which must be aligned. A graph being traced
    # by torch.compile has no addresses to read: there the inputs must come
    # aligned, as every tensor that torch allocates is.
    if not torch.compiler.is_compiling() and t.data_ptr() % t.element_size():
        t = t.clone()
    return t
