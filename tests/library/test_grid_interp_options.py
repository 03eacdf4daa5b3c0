"""tessavox.grid_interp's options (padding, mode, normalised coordinates,
float64, batches of grids) against torch.nn.functional.grid_sample, with
gradcheck and gradgradcheck, on every form."""

import itertools

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import tessavox
from tessavox.interpolation import interpolate

from forms import every_form

PADDINGS = ["border", "zeros", "reflection"]
MODES = ["bilinear", "nearest"]
ALIGNMENTS = [None, True, False]
EXTENTS = (5, 4, 3)  # Nx, Ny, Nz
# Normalised coordinates along each axis: beyond both ends, at the ends, in
# the end cells and inside; none on a kink of the blend or of the reflection.
NORMALIZED = [-3.1, -1.61, -1.37, -1.0, -0.93, -0.41, 0.123, 0.77, 1.0, 1.08, 1.61, 2.9]


def sample_coordinates(normalized, align_corners):
    """grid_sample's unnormalisation, per axis, in float64."""
    size = torch.tensor(EXTENTS, dtype=torch.float64)
    if align_corners is False:
        return ((normalized + 1) * size - 1) / 2
    return (normalized + 1) / 2 * (size - 1)


def point_table():
    """Every coordinate of NORMALIZED along each axis in turn, the other two
    inside, plus points with all three outside."""
    rows = []
    for axis, c in itertools.product(range(3), NORMALIZED):
        row = [0.31, -0.27, 0.58]
        row[axis] = c
        rows.append(row)
    rows += [[-1.37, 1.61, 2.9], [1.08, -3.1, -1.61], [0.123, 0.77, -0.41]]
    return torch.tensor(rows, dtype=torch.float64)


def grid_sample_peer(vol, normalized, padding, mode, align_corners):
    """grid_sample's values [B, Np, C] and its grid [B, 1, 1, Np, 3]."""
    out = F.grid_sample(
        vol,
        normalized[:, None, None],
        mode=mode,
        padding_mode=padding,
        align_corners=bool(align_corners),
    )
    return out[:, :, 0, 0].transpose(1, 2)


def grid_sample_points(points, align_corners):
    """Points for grid_sample: our sample coordinates normalised with
    align_corners=True when ours are in samples."""
    if align_corners is not None:
        return points
    size = torch.tensor(EXTENTS, dtype=points.dtype)
    return points / (size - 1) * 2 - 1


def comparable(normalized, padding, align_corners):
    """Rows where grid_sample does what we do: in border padding all but the
    band (-1, 0) before the first sample, where we extrapolate, and sample 0
    itself, where our derivative is the slope of the first cell."""
    if padding != "border":
        return torch.ones(normalized.shape[:-1], dtype=torch.bool)
    samples = sample_coordinates(normalized, align_corners)
    return ~((samples > -1) & (samples <= 0)).any(dim=-1)


def inputs(batch=2, channels=3, dtype=torch.float64, seed=0):
    generator = torch.Generator().manual_seed(seed)
    vol = torch.randn(batch, channels, EXTENTS[2], EXTENTS[1], EXTENTS[0], generator=generator, dtype=dtype)
    table = point_table().to(dtype)
    points = torch.stack([table, table.flip(0)])[:batch]
    return vol, points, generator


combinations = pytest.mark.parametrize(
    "padding, mode, align_corners",
    list(itertools.product(PADDINGS, MODES, [True, False])),
    ids=lambda v: {True: "align_corners", False: "not align_corners"}.get(v, v) if isinstance(v, bool) else v,
)


@every_form
@combinations
def test_values_and_gradients_match_grid_sample(form, padding, mode, align_corners):
    vol, normalized, generator = inputs()
    grad_output = torch.randn(*normalized.shape[:-1], vol.shape[1], generator=generator, dtype=torch.float64)
    vol_ours, points_ours = form.place(vol).requires_grad_(), form.place(normalized).requires_grad_()
    ours = interpolate(form.native, vol_ours, points_ours, padding, mode, align_corners)
    ours_grads = torch.autograd.grad(ours, (vol_ours, points_ours), form.place(grad_output))

    keep = comparable(normalized, padding, align_corners)
    vol_peer, points_peer = vol.clone().requires_grad_(), normalized.clone().requires_grad_()
    peer = grid_sample_peer(vol_peer, points_peer, padding, mode, align_corners)
    # Only the rows both define take part in the gradients.
    peer_grads = torch.autograd.grad(peer, (vol_peer, points_peer), grad_output * keep[..., None])
    ours_vol_grad = torch.autograd.grad(
        interpolate(form.native, vol_ours, form.place(normalized), padding, mode, align_corners),
        vol_ours,
        form.place(grad_output * keep[..., None]),
    )[0]

    torch.testing.assert_close(ours.detach().cpu()[keep], peer.detach()[keep], rtol=1e-12, atol=1e-12)
    torch.testing.assert_close(ours_vol_grad.cpu(), peer_grads[0], rtol=1e-12, atol=1e-12)
    torch.testing.assert_close(ours_grads[1].cpu()[keep], peer_grads[1][keep], rtol=1e-12, atol=1e-12)
    assert keep.sum() >= 0.6 * keep.numel()


@every_form
@pytest.mark.parametrize("padding, mode", list(itertools.product(PADDINGS, MODES)), ids="-".join)
def test_sample_coordinates_match_grid_sample_with_align_corners(form, padding, mode):
    vol, normalized, _ = inputs(batch=1, dtype=torch.float32)
    points = sample_coordinates(normalized.double(), True).float()
    ours = interpolate(form.native, form.place(vol), form.place(points), padding, mode).cpu()
    peer = grid_sample_peer(vol, grid_sample_points(points, None), padding, mode, True)
    keep = comparable(normalized.double(), padding, True)
    torch.testing.assert_close(ours[keep], peer[keep], rtol=1e-5, atol=1e-5)


@every_form
@pytest.mark.parametrize("padding, mode", list(itertools.product(PADDINGS, MODES)), ids="-".join)
def test_each_grid_of_a_batch_as_if_alone(form, padding, mode):
    vol, normalized, generator = inputs(dtype=torch.float32)
    points = sample_coordinates(normalized.double(), True).float().reshape(2, 3, -1, 3)
    vol, points = form.place(vol).requires_grad_(), form.place(points).requires_grad_()
    batched = interpolate(form.native, vol, points, padding, mode)
    assert batched.shape == (2, 3, points.shape[2], 3)
    grad_output = form.place(torch.randn(batched.shape, generator=generator))
    grads = torch.autograd.grad(batched, (vol, points), grad_output)
    for b in range(2):
        alone_vol, alone_points = vol[b].detach().requires_grad_(), points[b].detach().requires_grad_()
        alone = interpolate(form.native, alone_vol, alone_points, padding, mode)
        assert torch.equal(batched[b], alone)
        alone_grads = torch.autograd.grad(alone, (alone_vol, alone_points), grad_output[b])
        for got, expected in zip(grads, alone_grads, strict=True):
            # A real device adds the grid's gradient in no fixed order.
            if form.name == "cuda":
                torch.testing.assert_close(got[b], expected)
            else:
                assert torch.equal(got[b], expected)


@every_form
def test_border_float32_batch_is_the_exact_forward_bit_for_bit(form):
    vol, normalized, _ = inputs(dtype=torch.float32)
    points = (sample_coordinates(normalized.double(), True) * 1.3 - 0.7).float()  # the band and the borders too
    ours = interpolate(form.native, form.place(vol), form.place(points))
    for b in range(2):
        assert torch.equal(ours[b].cpu(), form.grid_interp(form.place(vol[b]), form.place(points[b])).cpu())


@every_form
def test_float64_is_computed_in_float64(form):
    # Steps far below float32's resolution around 1.
    vol = 1 + 1e-12 * torch.arange(2 * 2 * 2, dtype=torch.float64).reshape(1, 2, 2, 2)
    points = torch.tensor([[0.25, 0.5, 0.75]], dtype=torch.float64)
    for padding in PADDINGS:
        out = interpolate(form.native, form.place(vol), form.place(points), padding).cpu()
        expected = 1 + 1e-12 * (0.25 + 2 * 0.5 + 4 * 0.75)
        assert out.dtype == torch.float64 and abs(out.item() - expected) < 1e-15


def gradcheck_points(align_corners, count=5, seed=3):
    """Points whose sample coordinates keep 0.05 away from every kink: the
    integers and halves where the cell, the nearest sample or the reflection
    change."""
    generator = torch.Generator().manual_seed(seed)
    rows = []
    while len(rows) < count:
        candidate = torch.rand(3, generator=generator, dtype=torch.float64) * 3 - 1.5
        samples = sample_coordinates(candidate, align_corners) if align_corners is not None else candidate * 2 + 2
        if ((samples * 2 - (samples * 2).round()).abs() > 0.1).all():
            rows.append(candidate if align_corners is not None else samples)
    return torch.stack(rows)


@every_form
@pytest.mark.parametrize(
    "padding, mode, align_corners",
    list(itertools.product(PADDINGS, MODES, ALIGNMENTS)),
    ids=lambda v: v if isinstance(v, str) else f"align_corners={v}",
)
def test_gradcheck_and_gradgradcheck(form, padding, mode, align_corners):
    generator = torch.Generator().manual_seed(4)
    vol = torch.randn(2, 1, EXTENTS[2], EXTENTS[1], EXTENTS[0], generator=generator, dtype=torch.float64)
    points = torch.stack([gradcheck_points(align_corners, seed=5), gradcheck_points(align_corners, seed=6)])
    vol, points = form.place(vol).requires_grad_(), form.place(points).requires_grad_()

    def fn(vol, points):
        return interpolate(form.native, vol, points, padding, mode, align_corners)

    assert torch.autograd.gradcheck(fn, (vol, points))
    assert torch.autograd.gradgradcheck(fn, (vol, points))


def test_nearest_takes_the_sample_and_gives_points_no_gradient():
    vol = torch.arange(24, dtype=torch.float32).reshape(1, 2, 3, 4).requires_grad_()
    points = torch.tensor([[0.4, 1.5, 0.6], [2.5, 0.5, -3.0], [9.0, 1.49, 0.51]], requires_grad=True)
    out = tessavox.grid_interp(vol, points, mode="nearest")
    # Halves round to even: 1.5 -> 2, 2.5 -> 2, 0.5 -> 0.
    assert out[:, 0].tolist() == [vol[0, 1, 2, 0].item(), vol[0, 0, 0, 2].item(), vol[0, 1, 1, 3].item()]
    vol_grad, points_grad = torch.autograd.grad(out.sum(), (vol, points))
    assert torch.equal(points_grad, torch.zeros_like(points))
    assert vol_grad.sum() == 3 and vol_grad[0, 1, 2, 0] == 1


def test_zeros_padding_fades_to_zero_outside():
    vol = torch.ones(1, 1, 1, 3, dtype=torch.float64)
    points = torch.tensor([[-1.5, 0, 0], [-0.25, 0, 0], [2.5, 0, 0], [3.0, 0, 0], [1.0, 0.5, 0]], dtype=torch.float64)
    out = tessavox.grid_interp(vol, points, padding="zeros")[:, 0]
    assert out.tolist() == [0.0, 0.75, 0.5, 0.0, 0.5]


BAD_OPTIONS = {
    "unknown padding": (dict(padding="wrap"), ValueError, "padding must be one of border, zeros, reflection"),
    "unknown mode": (dict(mode="bicubic"), ValueError, "mode must be one of bilinear, nearest"),
    "align_corners not a bool": (dict(align_corners=1.5), TypeError, "align_corners must be None, True or False"),
}


@pytest.mark.parametrize("options, error, message", BAD_OPTIONS.values(), ids=BAD_OPTIONS.keys())
def test_bad_options_raise_clear_errors(options, error, message):
    with pytest.raises(error, match=message):
        tessavox.grid_interp(torch.zeros(1, 2, 2, 2), torch.zeros(1, 3), **options)


def test_batch_of_points_must_match_the_batch_of_grids():
    with pytest.raises(ValueError, match=r"points must have shape \[2, \.\.\., 3 or more\]"):
        tessavox.grid_interp(torch.zeros(2, 1, 2, 2, 2), torch.zeros(3, 4, 3))


@pytest.mark.parametrize("padding, mode", list(itertools.product(PADDINGS, MODES)), ids="-".join)
def test_numpy_in_numpy_out_with_options(padding, mode):
    g = np.random.default_rng(7)
    vol = g.standard_normal((2, 1, 3, 4, 5))
    points = g.random((2, 6, 3)) * 2.4 - 1.2
    out = tessavox.grid_interp(vol, points, padding=padding, mode=mode, align_corners=False)
    assert isinstance(out, np.ndarray) and out.dtype == np.float64 and out.shape == (2, 6, 1)
    expected = tessavox.grid_interp(
        torch.from_numpy(vol), torch.from_numpy(points), padding=padding, mode=mode, align_corners=False
    )
    np.testing.assert_array_equal(out, expected.numpy())
