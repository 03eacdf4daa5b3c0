"""Trilinear (or nearest) grid interpolation with gradients for the grid and
the points, as PyTorch operators.

The native functions are the operators ``torch.ops.tessavox.grid_interp`` and
``grid_interp_backward`` of ``tessavox._C``, whose fake (shape-only) forms
and autograd, first and second order, ``tessavox._operators`` registers, so
that ``torch.compile`` traces them like any torch operation. ``interpolate`` takes
the form to run on (``tessavox._native``), so that the tests run this same
code on the emulated device, whose operators live in the namespace
``tessavox_emulated``.
"""

import math

import numpy as np
import torch

from . import _native
from ._arguments import as_flag, check_choice
from ._native import NativeForm

PADDINGS = ("border", "zeros", "reflection")
MODES = ("bilinear", "nearest")
# The padding codes of the native operators; reflection folds the coordinates
# back into the grid first and then reads like border.
_PADDING_CODES = {"border": 0, "zeros": 1, "reflection": 0}


def grid_interp(
    vol: torch.Tensor | np.ndarray,
    points: torch.Tensor | np.ndarray,
    *,
    padding: str = "border",
    mode: str = "bilinear",
    align_corners: bool | None = None,
) -> torch.Tensor | np.ndarray:
    """Samples of the feature grid ``vol`` at ``points``, differentiable to the
    second order.

    float64 inputs are computed in float64, all others in float32 (the result
    converted back to their dtype). Non-contiguous inputs are copied, never
    modified. Numpy arrays are taken too (both inputs numpy, the result numpy),
    booleans as 0 and 1.

    Coordinates are in sample units by default: ``vol[..., k, j, i]`` lies at
    (x, y, z) = (i, j, k). With ``align_corners`` True or False they are
    ``grid_sample``'s normalised coordinates in [-1, 1] under that convention.

    Padding, what lies beyond the samples:

    - ``"border"`` (default): coordinates are truncated toward zero and the
      neighbours clamped to the grid. Beyond the far border and at or below
      -1 the value is the border sample; in the band (-1, 0) before the first
      sample it extrapolates the line through samples 0 and 1. At an integer
      coordinate k >= 0 the point's gradient is the slope towards k + 1. For
      float32 these are the values of the exact ``grid_interp_cpu`` /
      ``grid_interp_cuda``, bit for bit.
    - ``"zeros"``: samples outside the grid read as 0, as in ``grid_sample``.
    - ``"reflection"``: coordinates are reflected about the end samples (with
      ``align_corners=False``, about the outer edges of the end cells) until
      they fall inside, as in ``grid_sample``.

    ``mode="nearest"`` takes the nearest sample (halves round to even) and
    gives the points zero gradient, as ``grid_sample``. A NaN coordinate gives
    a NaN value and NaN point gradient and adds nothing to the grid's
    gradient. docs/grid-sample.md lists the differences from ``grid_sample``.

    Args:
        vol: [C, Nz, Ny, Nx] feature grid, or a batch of them [B, C, Nz, Ny, Nx].
        points: [..., 3 or more], or [B, ..., 3 or more] with a batch of grids;
            the first three columns are x, y, z, further columns are ignored
            (and get zero gradient).
        padding: ``"border"``, ``"zeros"`` or ``"reflection"``.
        mode: ``"bilinear"`` (trilinear, ``grid_sample``'s name) or ``"nearest"``.
        align_corners: None for sample units; True or False for normalised
            coordinates, as ``grid_sample`` reads them.

    Returns:
        [..., C] (or [B, ..., C]), in the dtype PyTorch's type promotion gives
        ``vol`` and ``points`` (float32 when both are integer tensors).
    """
    if isinstance(vol, np.ndarray) or isinstance(points, np.ndarray):
        if not (isinstance(vol, np.ndarray) and isinstance(points, np.ndarray)):
            raise TypeError(
                f"vol and points must both be tensors or both numpy arrays, got {type(vol).__name__} "
                f"and {type(points).__name__}"
            )
        vol, points = _native.tensor_from_numpy(vol, "vol"), _native.tensor_from_numpy(points, "points")
        return interpolate(_native.CPU, vol, points, padding, mode, align_corners).numpy()
    if not isinstance(vol, torch.Tensor) or not isinstance(points, torch.Tensor):
        raise TypeError(
            f"vol and points must be tensors or numpy arrays, got {type(vol).__name__} and {type(points).__name__}"
        )
    return interpolate(_native.for_device(vol.device), vol, points, padding, mode, align_corners)


def interpolate(
    form: NativeForm,
    vol: torch.Tensor,
    points: torch.Tensor,
    padding: str = "border",
    mode: str = "bilinear",
    align_corners: bool | None = None,
) -> torch.Tensor:
    """``grid_interp`` on the native operators of ``form``."""
    check_choice("padding", padding, PADDINGS)
    check_choice("mode", mode, MODES)
    align_corners = as_flag("align_corners", align_corners, or_none=True)
    batched = vol.dim() == 5
    if vol.dim() not in (4, 5):
        raise ValueError(f"vol must have shape [C, Nz, Ny, Nx] or [B, C, Nz, Ny, Nx], got {list(vol.shape)}")
    if points.dim() < 1 + batched or points.shape[-1] < 3 or (batched and points.shape[0] != vol.shape[0]):
        expected = f"[{vol.shape[0]}, ..., 3 or more]" if batched else "[..., 3 or more]"
        raise ValueError(f"points must have shape {expected}, got {list(points.shape)}")
    if vol.device != points.device:
        raise ValueError(f"vol and points must be on one device, got {vol.device} and {points.device}")
    dtype = torch.promote_types(vol.dtype, points.dtype)
    if dtype.is_complex:
        raise TypeError(f"grid_interp takes real tensors, got {vol.dtype} and {points.dtype}")
    if not dtype.is_floating_point:
        dtype = torch.float32
    native_dtype = torch.float64 if dtype == torch.float64 else torch.float32

    grids = vol if batched else vol[None]
    rows = points.reshape(grids.shape[0], math.prod(points.shape[batched:-1]), points.shape[-1])
    rows = _sample_coordinates(rows.to(native_dtype), grids, padding, align_corners)
    values = form.grid_interp_forward(
        _native.native_layout(grids, native_dtype),
        _native.native_layout(rows, native_dtype),
        _PADDING_CODES[padding],
        mode == "nearest",
    )
    return values.reshape(*points.shape[:-1], vol.shape[-4]).to(dtype)


def _sample_coordinates(points, grids, padding, align_corners):
    """points [B, Np, K] in sample units, as the native operators read them:
    unnormalised and, for reflection, folded into the grid, as grid_sample
    does; differentiable. Only the shape of grids is read."""
    if align_corners is None and padding != "reflection":
        return points
    size = torch.tensor(grids.shape[-1:-4:-1], dtype=points.dtype, device=points.device)
    xyz = points[..., :3]
    if align_corners:
        xyz = normalized_to_sample_coordinates(xyz, grids)
    elif align_corners is False:
        xyz = ((xyz + 1) * size - 1) / 2
    if padding == "reflection":
        # About the end samples, or with align_corners=False about the outer
        # edges of the end cells; then clipped into the grid.
        low = torch.zeros_like(size) if align_corners is not False else torch.full_like(size, -0.5)
        span = size - 1 - 2 * low
        # |xyz - low| as a product with the (constant) sign, which has abs()'s
        # value and derivatives: abs()'s second derivative fixes the batch
        # size of a graph that torch.compile traces with dynamic shapes.
        # Adding 0 turns the product's -0 into abs()'s +0.
        offset = xyz - low
        distance = offset * offset.sign().detach() + 0
        # An extent of 1 with align_corners leaves no span: every point reads that sample.
        safe_span = torch.where(span > 0, span, torch.ones_like(span))
        extra = torch.fmod(distance, safe_span)
        flips = torch.floor(distance / safe_span)
        reflected = torch.where(flips % 2 == 0, extra, safe_span - extra) + low
        reflected = torch.where(span > 0, reflected, torch.zeros_like(reflected))
        xyz = reflected.clamp(torch.zeros_like(size), size - 1)
    return torch.cat([xyz, points[..., 3:]], dim=-1) if points.shape[-1] > 3 else xyz


def normalized_to_sample_coordinates(normalized: torch.Tensor, vol: torch.Tensor) -> torch.Tensor:
    """Points in ``grid_sample``'s normalised coordinates (``align_corners=True``)
    as the sample coordinates ``grid_interp`` takes: -1 becomes sample 0 and +1
    sample N - 1 along each axis. Differentiable.

    Args:
        normalized: [..., 3] points (x, y, z) in [-1, 1].
        vol: a grid shaped [..., Nz, Ny, Nx]; only its shape is read.

    Returns:
        [..., 3] points in sample units, in the dtype of a floating-point
        ``normalized`` (computed in float32 at least, then rounded once to
        it), in float32 for an integer one.
    """
    dtype = torch.promote_types(normalized.dtype, torch.float32)
    extents = torch.tensor(vol.shape[-1:-4:-1], dtype=dtype, device=normalized.device)
    result = (normalized.to(dtype) + 1) * ((extents - 1) / 2)
    return result.to(normalized.dtype) if normalized.is_floating_point() else result
