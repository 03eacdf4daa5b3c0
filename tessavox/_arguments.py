"""The checks and conversions of the library's arguments, shared by every
entry (in memory, on Dask) and the command line: each refuses one kind of
wrong argument, naming the parameter and what it got."""

import math
import numbers
from collections.abc import Callable, Sequence

import numpy as np
import torch

from . import _native

INSIDE_CHOICES = ("below", "above")


def check_choice(name: str, value: object, choices: Sequence[str]) -> None:
    if value not in choices:
        raise ValueError(f"{name} must be one of {', '.join(choices)}, got {value!r}")


def as_flag(name: str, value: object, *, or_none: bool = False) -> bool | None:
    """A boolean option as a Python bool: True or False, a numpy bool, or a
    0-d boolean array or tensor; with ``or_none``, None too. Numbers and
    strings are refused rather than read by their truth, where 0 would be
    taken as something other than False and "no" as True."""
    if or_none and value is None:
        return None
    if not _is_boolean_scalar(value):
        choices = "None, True or False" if or_none else "True or False"
        raise TypeError(f"{name} must be {choices}, got {value!r}")
    return bool(value)


def _is_boolean_scalar(value: object) -> bool:
    if isinstance(value, torch.Tensor):
        return value.dtype == torch.bool and value.dim() == 0
    if isinstance(value, np.ndarray):
        return value.dtype == np.bool_ and value.ndim == 0
    return isinstance(value, bool | np.bool_)


def check_progress(progress: Callable[[int, int], None] | None) -> None:
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, got {type(progress).__name__}")


# The dtypes a mesh's faces may take: int64, as torch indexes, or int32 for
# half their bytes.
INDEX_DTYPES = (torch.int64, torch.int32)
# Faces of int32 number vertices 0 to 2**31 - 1.
MAX_INT32_VERTICES = 2**31


def as_index_dtype(index_dtype: object) -> torch.dtype:
    """The faces' dtype, torch.int64 or torch.int32."""
    if not any(index_dtype is dtype for dtype in INDEX_DTYPES):
        raise TypeError(f"index_dtype must be torch.int64 or torch.int32, got {index_dtype!r}")
    return index_dtype


def check_vertices_fit(vertex_count: int, index_dtype: torch.dtype) -> None:
    """Refuses faces of ``index_dtype`` that cannot number ``vertex_count`` vertices."""
    if index_dtype is torch.int32 and vertex_count > MAX_INT32_VERTICES:
        raise ValueError(
            f"a mesh of {vertex_count} vertices does not fit index_dtype=torch.int32 "
            f"(at most {MAX_INT32_VERTICES} vertices): use torch.int64"
        )


def check_three_dimensional(shape: Sequence[int]) -> None:
    if len(shape) != 3:
        raise ValueError(f"volume must be 3-dimensional [z, y, x], got shape {tuple(shape)}")


def as_volume(volume: torch.Tensor | np.ndarray) -> torch.Tensor:
    volume = _native.as_real_tensor(volume, "volume")
    check_three_dimensional(volume.shape)
    return volume


# Comparisons rather than math.isnan and math.isfinite, which break a graph
# that torch.compile traces with symbolic floats: it turns comparisons into
# guards.
def is_nan(value: float) -> bool:
    return value != value


def is_finite(value: float) -> bool:
    return -math.inf < value < math.inf


def as_level(level: float | torch.Tensor) -> float:
    if isinstance(level, torch.Tensor) and level.numel() == 1:
        level = level.item()
    if not isinstance(level, numbers.Real) or isinstance(level, bool):
        raise TypeError(f"level must be a real number, got {type(level).__name__}")
    if is_nan(level):
        raise ValueError("level must not be NaN")
    return float(level)


def as_levels(level: float | torch.Tensor | np.ndarray | Sequence[float]) -> float | list[float]:
    """One level as a float, or a sequence of levels as a list of floats."""
    if isinstance(level, np.ndarray) and level.ndim == 0:
        level = level.item()
    is_sequence = isinstance(level, list | tuple | np.ndarray) or (
        isinstance(level, torch.Tensor) and level.numel() != 1
    )
    if not is_sequence:
        return as_level(level)
    if isinstance(level, torch.Tensor | np.ndarray) and level.ndim != 1:
        raise ValueError(f"levels must be one number or a 1-D sequence, got shape {tuple(level.shape)}")
    if len(level) == 0:
        raise ValueError("levels must hold at least one level")
    return [as_level(one.item() if isinstance(one, torch.Tensor | np.generic) else one) for one in level]


def as_triple(name: str, value: object, positive: bool) -> tuple[float, float, float]:
    # Strings and bytes are sequences of characters; sets and mappings have no order.
    if isinstance(value, str | bytes | bytearray) or not isinstance(value, Sequence | np.ndarray | torch.Tensor):
        raise TypeError(f"{name} must be three numbers (x, y, z), got {value!r}")
    try:
        values = tuple(float(v) for v in value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be three numbers (x, y, z), got {value!r}") from None
    if len(values) != 3 or not all(is_finite(v) for v in values):
        raise ValueError(f"{name} must be three finite numbers (x, y, z), got {value!r}")
    if positive and not all(v > 0 for v in values):
        raise ValueError(f"{name} must be positive, got {value!r}")
    return values


def as_step(step_size: object, shape: Sequence[int]) -> int:
    """The step between the samples meshed of a volume of ``shape`` [z, y, x]:
    a whole number from 1 that leaves at least two samples along every axis
    that has two (a larger one would leave no cell to mesh)."""
    if not isinstance(step_size, numbers.Integral) or isinstance(step_size, bool):
        raise TypeError(f"step_size must be a whole number, got {step_size!r}")
    if step_size < 1:
        raise ValueError(f"step_size must be at least 1, got {step_size}")
    for axis, extent in zip("zyx", shape, strict=True):
        if extent >= 2 and step_size >= extent:
            raise ValueError(
                f"step_size {step_size} leaves one sample along {axis}, whose extent is {extent}: "
                f"it can be at most {extent - 1}"
            )
    return int(step_size)


def _as_tensor_beside(array, name, volume):
    """``array`` as a tensor on the volume's device; numpy arrays are taken as they are."""
    array = _native.as_real_tensor(array, name)
    if array.device != volume.device:
        raise ValueError(f"{name} must be on the volume's device {volume.device}, got {array.device}")
    return array


def as_values(values: torch.Tensor | np.ndarray, volume: torch.Tensor, step_size: int) -> torch.Tensor:
    """The values to interpolate at the vertices, at the stepped samples."""
    values = _as_tensor_beside(values, "values", volume)
    if values.shape[-3:] != volume.shape or values.dim() not in (3, 4):
        raise ValueError(
            f"values must be [Nz, Ny, Nx] or [C, Nz, Ny, Nx] with the volume's shape {tuple(volume.shape)}, "
            f"got {tuple(values.shape)}"
        )
    return values[..., ::step_size, ::step_size, ::step_size]


def as_cell_mask(mask: torch.Tensor | np.ndarray, volume: torch.Tensor, step_size: int) -> torch.Tensor:
    """The mask as the native code reads it: uint8 [Nz, Ny, Nx] of the stepped
    samples, nonzero at the lowest corner of each cell that gives triangles,
    which is where the mask holds True at the cell's far corner."""
    mask = _as_tensor_beside(mask, "mask", volume)
    if mask.shape != volume.shape:
        raise ValueError(f"mask must have the volume's shape {tuple(volume.shape)}, got {tuple(mask.shape)}")
    if mask.dtype != torch.bool:
        raise TypeError(f"mask must hold booleans, got {mask.dtype}")
    mask = mask[::step_size, ::step_size, ::step_size]
    cells = torch.zeros(mask.shape, dtype=torch.uint8, device=mask.device)
    cells[:-1, :-1, :-1] = mask[1:, 1:, 1:]
    return cells


def compute_dtype(dtype: torch.dtype) -> torch.dtype:
    """The dtype of the vertices, and of the samples as they are compared.

    Args:
        dtype: the volume's dtype.

    Returns:
        float64 for float64 and for 32/64-bit integers (which float32 cannot
        hold exactly), float32 for every other real dtype and for booleans.
    """
    wide = (torch.float64, torch.int32, torch.int64, torch.uint32, torch.uint64)
    return torch.float64 if dtype in wide else torch.float32


def round_to(value: float, dtype: torch.dtype) -> float:
    """``value`` rounded to the nearest ``dtype`` (float32 or float64), ties to
    even, ±inf beyond its range, as a tensor of that dtype would hold it.
    Plain arithmetic on Python floats, which torch.compile folds into
    constants where a tensor's ``item()`` would break the graph."""
    if dtype == torch.float64 or value == 0 or not is_finite(value):
        return value
    # The float32 quantum at value: 24 significant bits, down to 2^-149 for
    # subnormals. Scaling by powers of two is exact; round() ties to even.
    exponent = math.frexp(value)[1]
    quantum = max(exponent - 24, -149)
    rounded = math.copysign(math.ldexp(round(math.ldexp(value, -quantum)), quantum), value)
    return rounded if abs(rounded) <= _FLOAT32_MAX else math.copysign(math.inf, value)


_FLOAT32_MAX = torch.finfo(torch.float32).max
# Magnitudes from which a value rounds to infinity: the largest finite value
# plus half its last place (2^128 - 2^103 for float32).
_OVERFLOW = {torch.float32: 2.0**128 - 2.0**103, torch.float64: math.inf}


def check_placement(
    spacing: tuple[float, float, float], origin: tuple[float, float, float], shape: Sequence[int], dtype: torch.dtype
) -> None:
    """Refuses (``ValueError``) a spacing and origin whose vertices the dtype
    cannot hold: a spacing that rounds to zero or a subnormal, or a vertex of
    a volume of ``shape`` ([z, y, x]) beyond the dtype's range."""
    limits = torch.finfo(dtype)
    spacing_d = [round_to(s, dtype) for s in spacing]
    origin_d = [round_to(o, dtype) for o in origin]
    if not all(limits.tiny <= s <= limits.max for s in spacing_d):
        raise ValueError(
            f"spacing {spacing} does not fit the vertex dtype {dtype}: each must lie between "
            f"{limits.tiny:g} and {limits.max:g}"
        )
    if not all(is_finite(o) for o in origin_d) or not _far_corner_fits(spacing_d, origin_d, shape, dtype):
        raise ValueError(
            f"spacing {spacing} and origin {origin} place vertices beyond the range of the vertex dtype {dtype}"
        )


# Beyond the extent of any tensor, whose sizes are 64-bit.
_LARGEST_EXTENT = 2**63


def _far_corner_fits(spacing, origin, shape, dtype):
    """Whether the far corner of a volume of ``shape`` ([z, y, x]) rounds to a
    finite value of ``dtype``: below the least magnitude that rounds to infinity."""
    limit = _OVERFLOW[dtype]
    # The corner lies between the origin (finite) and the corner of the
    # largest extent, so when that one fits, every one does; then no
    # comparison is made with the sizes, which torch.compile and torch.export
    # trace as symbols and which a comparison would bound.
    if all(abs(_LARGEST_EXTENT * s + o) < limit for s, o in zip(spacing, origin, strict=True)):
        return True
    last = [max(n - 1, 0) for n in reversed(shape)]
    return all(abs(n * s + o) < limit for n, s, o in zip(last, spacing, origin, strict=True))
