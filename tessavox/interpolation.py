"""Trilinear grid interpolation with gradients for the grid and the points.

The values are those of the exact functions ``grid_interp_cpu`` and
``grid_interp_cuda``; the gradients come from ``grid_interp_backward`` of the
library's native module ``tessavox._C``. ``interpolate`` takes the form to run
on (``tessavox._native``), so that the tests run this same code on the
emulated device.
"""

import numpy as np
import torch
from torch.autograd.function import once_differentiable

from . import _native
from ._native import NativeForm


def grid_interp(vol: torch.Tensor | np.ndarray, points: torch.Tensor | np.ndarray) -> torch.Tensor | np.ndarray:
    """Trilinear samples of the feature grid ``vol`` at ``points``, differentiable.

    The computation always runs in float32: other dtypes are converted for it
    and the result converted back, so float64 inputs get float32 accuracy.
    Non-contiguous inputs are copied, never modified. Numpy arrays are taken
    too (both inputs numpy, the result numpy), booleans as 0 and 1.

    Coordinates are truncated toward zero and the neighbours clamped to the
    grid: beyond the far border and at or below -1 the value is the border
    sample; in the band (-1, 0) before the first sample it extrapolates the
    line through samples 0 and 1. Gradients follow the same function: each
    neighbour sample gets its weight, negative in the band; a point gets the
    slope of the blend along each axis, zero where the value is constant along
    it, and at an integer coordinate k >= 0 the slope towards k + 1. Second
    derivatives exist for the points (``create_graph=True``), so a loss on the
    gradient of the field, an eikonal loss for example, trains the grid. A
    NaN coordinate gives a NaN value and NaN point gradient and adds nothing to
    the grid's gradient.

    Args:
        vol: [C, Nz, Ny, Nx] feature grid; ``vol[c, k, j, i]`` lies at (x, y, z) = (i, j, k).
        points: [..., 3 or more]; the first three columns are x, y, z in sample
            units, further columns are ignored (and get zero gradient).

    Returns:
        [..., C], in the dtype PyTorch's type promotion gives ``vol`` and
        ``points`` (float32 when both are integer tensors).
    """
    if isinstance(vol, np.ndarray) or isinstance(points, np.ndarray):
        if not (isinstance(vol, np.ndarray) and isinstance(points, np.ndarray)):
            raise TypeError(
                f"vol and points must both be tensors or both numpy arrays, got {type(vol).__name__} "
                f"and {type(points).__name__}"
            )
        vol, points = _native.tensor_from_numpy(vol, "vol"), _native.tensor_from_numpy(points, "points")
        return interpolate(_native.CPU, vol, points).numpy()
    if not isinstance(vol, torch.Tensor) or not isinstance(points, torch.Tensor):
        raise TypeError(
            f"vol and points must be tensors or numpy arrays, got {type(vol).__name__} and {type(points).__name__}"
        )
    return interpolate(_native.for_device(vol.device), vol, points)


def interpolate(form: NativeForm, vol: torch.Tensor, points: torch.Tensor) -> torch.Tensor:
    """``grid_interp`` on the native functions of ``form``."""
    if vol.dim() != 4:
        raise ValueError(f"vol must have shape [C, Nz, Ny, Nx], got {list(vol.shape)}")
    if points.dim() < 1 or points.shape[-1] < 3:
        raise ValueError(f"points must have shape [..., 3 or more], got {list(points.shape)}")
    if vol.device != points.device:
        raise ValueError(f"vol and points must be on one device, got {vol.device} and {points.device}")
    dtype = torch.promote_types(vol.dtype, points.dtype)
    if dtype.is_complex:
        raise TypeError(f"grid_interp takes real tensors, got {vol.dtype} and {points.dtype}")
    if not dtype.is_floating_point:
        dtype = torch.float32
    flat_points = points.reshape(-1, points.shape[-1])
    values = _Interpolate.apply(_as_float32(vol), _as_float32(flat_points), form)
    return values.reshape(*points.shape[:-1], vol.shape[0]).to(dtype)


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


def _as_float32(t):
    return _native.native_layout(t, torch.float32)


class _Interpolate(torch.autograd.Function):
    @staticmethod
    def forward(ctx, vol, points, form):
        ctx.form = form
        ctx.save_for_backward(vol, points)
        return form.grid_interp_forward(vol, points)

    @staticmethod
    def backward(ctx, grad_output):
        vol, points = ctx.saved_tensors
        need_vol, need_points = ctx.needs_input_grad[:2]
        vol_grad, points_grad = _InterpolateBackward.apply(
            grad_output.contiguous(), vol, points, ctx.form, need_vol, need_points
        )
        return vol_grad, points_grad, None


class _InterpolateBackward(torch.autograd.Function):
    """The gradients of _Interpolate as a function of (grad_output, vol, points),
    so that they can be differentiated once more."""

    @staticmethod
    def forward(ctx, grad_output, vol, points, form, need_vol, need_points):
        ctx.set_materialize_grads(False)  # an unused gradient arrives as None, not as zeros
        ctx.form = form
        ctx.save_for_backward(grad_output, vol, points)
        vol_grad, points_grad, _ = form.grid_interp_backward(
            grad_output, vol, points, None, need_vol, need_points, False
        )
        return vol_grad, points_grad

    @staticmethod
    @once_differentiable
    def backward(ctx, vol_grad_grad, points_grad_grad):
        grad_output, vol, points = ctx.saved_tensors
        need_output, need_vol, need_points = ctx.needs_input_grad[:3]
        form = ctx.form
        grads = [None, None, None]

        def add(i, t):
            if t is not None:
                grads[i] = t if grads[i] is None else grads[i] + t

        if vol_grad_grad is not None:
            # vol_grad pairs each point's grad_output with the point's
            # interpolation weights, so its derivatives are those of
            # interpolating vol_grad_grad at the points.
            vol_grad_grad = vol_grad_grad.contiguous()
            if need_output:
                add(0, form.grid_interp_forward(vol_grad_grad, points))
            if need_points:
                add(2, form.grid_interp_backward(grad_output, vol_grad_grad, points, None, False, True, False)[1])
        if points_grad_grad is not None and (need_output or need_vol or need_points):
            # points_grad pairs grad_output with the derivatives of the
            # interpolation; along points_grad_grad they form the directional
            # derivative, whose gradients the native code gives.
            vol_part, points_part, output_part = form.grid_interp_backward(
                grad_output, vol, points, points_grad_grad.contiguous(), need_vol, need_points, need_output
            )
            add(0, output_part)
            add(1, vol_part)
            add(2, points_part)
        return grads[0], grads[1], grads[2], None, None, None
