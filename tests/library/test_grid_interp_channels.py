"""The gradients of tessavox.grid_interp channel by channel: the channels of a
grid never mix, so each channel's part of a C-channel gradient is that
channel's gradient run alone, bit for bit, at the channel counts the CPU
handles in vector registers (several channels side by side, tiles of four
float32 or two float64 channels, unrolled runs of 8, 16 and 32 float32 and
4, 8 and 16 float64 channels)."""

import pytest
import torch

from tessavox.interpolation import interpolate

from forms import every_form


def channel_inputs(channels, dtype):
    """A grid [C, 5, 6, 7], points inside it, on and beyond its borders and in
    the band before its first samples, and a gradient of the output."""
    g = torch.Generator().manual_seed(channels)
    vol = torch.randn(channels, 5, 6, 7, generator=g, dtype=dtype)
    inside = torch.rand(48, 3, generator=g, dtype=dtype) * torch.tensor([6.0, 5.0, 4.0], dtype=dtype)
    edges = torch.tensor(
        [[0.0, 0.0, 0.0], [6.0, 5.0, 4.0], [2.0, 3.0, 1.0], [-0.5, 2.5, 1.5], [7.5, -0.25, 4.5], [3.5, 9.0, -2.0]],
        dtype=dtype,
    )
    points = torch.cat([inside, edges])
    grad_output = torch.randn(len(points), channels, generator=g, dtype=dtype)
    return vol, points, grad_output


def gradients(form, vol, points, grad_output):
    """(grid gradient, points gradient) of grid_interp on `form`'s operators."""
    vol = form.place(vol).requires_grad_()
    points = form.place(points).requires_grad_()
    values = interpolate(form.native, vol, points)
    vol_grad, points_grad = torch.autograd.grad(values, (vol, points), form.place(grad_output))
    return vol_grad.cpu(), points_grad.cpu()


@every_form
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=["float32", "float64"])
@pytest.mark.parametrize("channels", [4, 5, 8, 16, 32])
def test_each_channel_of_the_gradients_is_that_channel_alone(form, channels, dtype):
    vol, points, grad_output = channel_inputs(channels, dtype)
    vol_grad, points_grad = gradients(form, vol, points, grad_output)
    # A point's gradient sums the channels' parts in channel order, from zero.
    summed = torch.zeros_like(points)
    for c in range(channels):
        alone_vol_grad, alone_points_grad = gradients(form, vol[c : c + 1], points, grad_output[:, c : c + 1])
        assert torch.equal(vol_grad[c : c + 1], alone_vol_grad), f"channel {c} of the grid gradient"
        summed = summed + alone_points_grad
    assert torch.equal(points_grad, summed)
    assert vol_grad.any() and points_grad.any()
