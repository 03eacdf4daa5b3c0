"""Gradients of tessavox.grid_interp, on the CPU, the emulated device and a real
CUDA device when present, against a float64 reference in plain torch
operations differentiated by autograd, and against grid_sample."""

import math

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import tessavox
import tessavox_emulated
from tessavox.interpolation import interpolate

from forms import EMULATED, every_form
from layouts import aligned_only, offset_buffer, offset_tensor
from references.grid_interp_torch_reference import grid_interp_torch


def leaf(t):
    return t.detach().requires_grad_()


def as_reference(t):
    return leaf(t.detach().cpu().double())


def cpu(ts):
    return [None if t is None else t.detach().cpu() for t in ts]


def assert_close(ours, reference):
    torch.testing.assert_close(ours.double(), reference, rtol=2e-5, atol=2e-5)


def axis_table(extent, coordinates):
    """Points that take each coordinate in turn along x, y and z, with the
    other two at fixed non-integer positions inside a grid of `extent`."""
    inside = [min(0.3, extent - 1), min(0.6, extent - 1), min(1.7, extent - 1)]
    rows = []
    for axis in range(3):
        for c in coordinates:
            row = list(inside)
            row[axis] = c
            rows.append(row)
    return torch.tensor(rows, dtype=torch.float32)


def interior(n=40, extent=6, seed=0):
    return torch.rand(n, 3, generator=torch.Generator().manual_seed(seed)) * (extent - 1)


# (grid shape [C, Nz, Ny, Nx], points [Np, 3+])
CASES = {
    "interior": ((3, 6, 6, 6), interior()),
    "integer coordinates": ((3, 6, 6, 6), axis_table(6, [0.0, 1.0, 2.0, 4.0, 5.0])),
    "band (-1, 0)": ((3, 5, 5, 5), axis_table(5, [-0.999, -0.5, -0.25, -1e-3, -0.0])),
    "beyond the far border": ((3, 5, 5, 5), axis_table(5, [4.25, 5.0, 6.5, 1e9, math.inf])),
    "at and below -1": ((3, 5, 5, 5), axis_table(5, [-1.0, -1.5, -3.0, -1e9, -math.inf])),
    "extents of 1": ((2, 1, 3, 1), torch.tensor([[0.4, 1.5, -0.5], [-0.5, 0.0, 2.5], [3.0, -1.5, 0.0]])),
    "extent 1 along x only": ((2, 3, 3, 1), axis_table(1, [-0.5, 0.0, 0.5, 2.0])),
    "one channel": ((1, 4, 5, 6), interior(20, 4)),
    "no channels": ((0, 4, 4, 4), interior(10, 4)),
    "extra columns": ((3, 4, 4, 4), torch.cat([interior(12, 4), torch.randn(12, 2)], dim=1)),
    "no points": ((3, 4, 4, 4), torch.zeros(0, 3)),
}
cases = pytest.mark.parametrize("shape, points", CASES.values(), ids=CASES.keys())


def inputs(shape, points, seed=1):
    generator = torch.Generator().manual_seed(seed)
    vol = torch.randn(shape, generator=generator)
    grad_output = torch.randn(points.shape[0], shape[0], generator=generator)
    return vol, points, grad_output


@every_form
@cases
def test_values_are_the_exact_functions_bit_for_bit(form, shape, points):
    vol, points, _ = inputs(shape, points)
    exact = form.grid_interp(form.place(vol), form.place(points))
    ours = interpolate(form.native, leaf(form.place(vol)), leaf(form.place(points)))
    assert ours.requires_grad
    assert torch.equal(ours.detach().cpu(), exact.cpu())


@every_form
@cases
def test_first_derivatives_match_the_reference(form, shape, points):
    vol, points, grad_output = inputs(shape, points)
    vol_ours, points_ours = leaf(form.place(vol)), leaf(form.place(points))
    out = interpolate(form.native, vol_ours, points_ours)
    ours = cpu(torch.autograd.grad(out, (vol_ours, points_ours), form.place(grad_output)))

    vol_ref, points_ref = as_reference(vol), as_reference(points)
    out_ref = grid_interp_torch(vol_ref, points_ref)
    reference = torch.autograd.grad(out_ref, (vol_ref, points_ref), grad_output.double(), allow_unused=True)
    assert_close(ours[0], reference[0])
    # The reference leaves the extra columns out of its graph.
    expected_points = torch.zeros_like(points_ref) if reference[1] is None else reference[1]
    assert_close(ours[1], expected_points)
    assert torch.all(ours[1][:, 3:] == 0)


def second_order(fn, vol, points, grad_output, seed=2):
    """Differentiates a loss on both first derivatives of fn (taken with
    create_graph=True) with respect to grad_output, vol and points."""
    vol_grad, points_grad = torch.autograd.grad(fn(vol, points), (vol, points), grad_output, create_graph=True)
    generator = torch.Generator().manual_seed(seed)
    weight_vol = torch.randn(vol.shape, generator=generator).to(vol)
    weight_points = torch.randn(points.shape, generator=generator).to(points)
    loss = (vol_grad * weight_vol).sum() + (points_grad * weight_points).sum()
    return torch.autograd.grad(loss, (grad_output, vol, points), allow_unused=True)


@every_form
@cases
def test_second_derivatives_match_the_reference(form, shape, points):
    vol, points, grad_output = inputs(shape, points)
    ours = cpu(
        second_order(
            lambda v, p: interpolate(form.native, v, p),
            leaf(form.place(vol)),
            leaf(form.place(points)),
            leaf(form.place(grad_output)),
        )
    )
    reference = second_order(grid_interp_torch, as_reference(vol), as_reference(points), as_reference(grad_output))
    for got, expected, like in zip(ours, reference, (grad_output, vol, points), strict=True):
        assert_close(got, torch.zeros_like(like, dtype=torch.float64) if expected is None else expected)


def test_eikonal_gradient_matches_the_reference():
    # The loss of an eikonal term: the norm of the field's gradient at the points.
    vol, points, _ = inputs((1, 6, 6, 6), interior())

    def eikonal(fn, vol, points):
        values = fn(vol, points)
        (gradient,) = torch.autograd.grad(values.sum(), points, create_graph=True)
        loss = ((gradient.norm(dim=1) - 1) ** 2).mean()
        return torch.autograd.grad(loss, (vol, points))

    ours = eikonal(tessavox.grid_interp, leaf(vol), leaf(points))
    reference = eikonal(grid_interp_torch, as_reference(vol), as_reference(points))
    for got, expected in zip(ours, reference, strict=True):
        assert_close(got, expected)


# Away from integer coordinates and the borders, where finite differences
# straddle no kink.
SMOOTH_POINTS = {
    "interior": interior(8, 4, seed=3),
    "band (-1, 0)": axis_table(4, [-0.7, -0.3]),
    "beyond the borders": axis_table(4, [3.4, 7.6, -1.6]),
}


@pytest.mark.parametrize("points", SMOOTH_POINTS.values(), ids=SMOOTH_POINTS.keys())
def test_reference_passes_gradcheck_and_gradgradcheck(points):
    vol = torch.randn(2, 4, 4, 4, dtype=torch.float64).requires_grad_()
    points = points.double().requires_grad_()
    assert torch.autograd.gradcheck(grid_interp_torch, (vol, points))
    assert torch.autograd.gradgradcheck(grid_interp_torch, (vol, points))


@every_form
def test_nan_coordinates_give_nan_gradients_for_their_point_only(form):
    vol, points, grad_output = inputs((3, 4, 4, 4), torch.cat([interior(6, 4), torch.ones(6, 1)], dim=1))
    points[2, 1] = math.nan
    vol_ours, points_ours = leaf(form.place(vol)), leaf(form.place(points))
    out = interpolate(form.native, vol_ours, points_ours)
    vol_grad, points_grad = cpu(torch.autograd.grad(out, (vol_ours, points_ours), form.place(grad_output)))

    assert torch.isnan(out[2]).all() and not torch.isnan(out[[0, 1, 3, 4, 5]]).any()
    assert torch.isnan(points_grad[2, :3]).all() and points_grad[2, 3] == 0
    assert not torch.isnan(points_grad[[0, 1, 3, 4, 5]]).any()
    others = [0, 1, 3, 4, 5]
    vol_others = leaf(form.place(vol))
    out_others = interpolate(form.native, vol_others, form.place(points[others]))
    (expected,) = cpu(torch.autograd.grad(out_others, vol_others, form.place(grad_output[others])))
    assert torch.equal(vol_grad, expected)


@every_form
def test_agrees_with_grid_sample_away_from_the_band(form):
    # grid_sample with align_corners=True and border padding blends the same
    # samples; it holds sample 0 in the band (-1, 0), so the points stay at or
    # above 0 here.
    generator = torch.Generator().manual_seed(4)
    vol = torch.randn(3, 5, 6, 7, generator=generator)
    normalized = torch.rand(50, 3, generator=generator) * 2.2 - 1  # some beyond the far border
    grad_output = torch.randn(50, 3, generator=generator)

    vol_ours, normalized_ours = leaf(form.place(vol)), leaf(form.place(normalized))
    points = tessavox.normalized_to_sample_coordinates(normalized_ours, vol_ours)
    out = interpolate(form.native, vol_ours, points)
    ours = cpu([out, *torch.autograd.grad(out, (vol_ours, normalized_ours), form.place(grad_output))])

    vol_peer, normalized_peer = leaf(vol), leaf(normalized)
    peer = (
        F.grid_sample(vol_peer[None], normalized_peer.view(1, 1, 1, -1, 3), align_corners=True, padding_mode="border")
        .view(3, -1)
        .T
    )
    expected = [peer, *torch.autograd.grad(peer, (vol_peer, normalized_peer), grad_output)]
    # grid_sample's coordinate gradient is zero beyond the border along each axis.
    for got, wanted in zip(ours, expected, strict=True):
        torch.testing.assert_close(got, wanted, rtol=1e-4, atol=1e-4)


def test_normalized_coordinates_map_the_corners_to_the_end_samples():
    vol = torch.zeros(2, 3, 5, 7)
    normalized = torch.tensor([[-1.0, -1.0, -1.0], [1.0, 1.0, 1.0], [0.0, 0.0, 0.0]])
    expected = torch.tensor([[0.0, 0.0, 0.0], [6.0, 4.0, 2.0], [3.0, 2.0, 1.0]])
    assert torch.equal(tessavox.normalized_to_sample_coordinates(normalized, vol), expected)
    assert torch.equal(tessavox.normalized_to_sample_coordinates(normalized, vol[0]), expected)


def test_leading_shapes_and_dtypes_a_user_passes():
    vol = torch.randn(4, 5, 5, 5, dtype=torch.float64, requires_grad=True)
    points = (torch.rand(2, 3, 7, 3, dtype=torch.float64) * 4).requires_grad_()
    out = tessavox.grid_interp(vol, points)
    assert out.shape == (2, 3, 7, 4) and out.dtype == torch.float64
    # Computed in float64: the float32 values are only close.
    expected = grid_interp_torch(vol.detach(), points.detach().reshape(-1, 3)).reshape(2, 3, 7, 4)
    torch.testing.assert_close(out, expected, rtol=1e-14, atol=1e-14)
    assert not torch.equal(out, tessavox_module_forward(vol, points.reshape(-1, 3)).reshape(2, 3, 7, 4).double())
    vol_grad, points_grad = torch.autograd.grad(out.sum(), (vol, points))
    assert vol_grad.dtype == points_grad.dtype == torch.float64 and points_grad.shape == points.shape

    single = tessavox.grid_interp(vol.float(), torch.tensor([1.5, 2.0, 0.25]))
    assert single.shape == (4,)
    integer_points = tessavox.grid_interp(vol.float(), torch.tensor([[1, 2, 3]]))
    assert integer_points.dtype == torch.float32 and torch.equal(integer_points[0], vol[:, 3, 2, 1].float())
    half = tessavox.grid_interp(vol.half(), points.half())
    assert half.dtype == torch.float16


def tessavox_module_forward(vol, points):
    return tessavox.grid_interp_cpu(vol.detach().float().contiguous(), points.detach().float().contiguous())


def test_non_contiguous_inputs_are_copied_not_touched():
    base_vol = torch.randn(6, 5, 4, 3)
    vol = base_vol.permute(3, 2, 1, 0)  # [3, 4, 5, 6], not contiguous
    points = (torch.rand(3, 20) * 3).T  # [20, 3], not contiguous
    vol_copy, points_copy = vol.clone(), points.clone()
    vol, points = leaf(vol), leaf(points)
    assert not vol.is_contiguous() and not points.is_contiguous()

    out = tessavox.grid_interp(vol, points)
    grads = torch.autograd.grad(out.square().sum(), (vol, points))
    out_contiguous = tessavox.grid_interp(leaf(vol_copy), leaf(points_copy))
    assert torch.equal(out, out_contiguous)
    vol_c, points_c = leaf(vol_copy), leaf(points_copy)
    expected = torch.autograd.grad(tessavox.grid_interp(vol_c, points_c).square().sum(), (vol_c, points_c))
    for got, wanted in zip(grads, expected, strict=True):
        assert torch.equal(got, wanted)
    assert torch.equal(vol, vol_copy) and torch.equal(points, points_copy)
    assert not vol.is_contiguous() and not points.is_contiguous()


BAD_INPUTS = {
    "grid of 3 dimensions": (torch.zeros(4, 4, 4), torch.zeros(2, 3), ValueError, "vol must have shape"),
    "points with 2 columns": (torch.zeros(1, 4, 4, 4), torch.zeros(2, 2), ValueError, "points must have shape"),
    "points of 0 dimensions": (torch.zeros(1, 4, 4, 4), torch.tensor(1.0), ValueError, "points must have shape"),
    "complex grid": (torch.zeros(1, 4, 4, 4, dtype=torch.complex64), torch.zeros(2, 3), TypeError, "real"),
    "grid on another device": (torch.zeros(1, 4, 4, 4, device="meta"), torch.zeros(2, 3), ValueError, "one device"),
    "empty grid with points": (torch.zeros(1, 0, 4, 4), torch.zeros(2, 3), RuntimeError, "non-zero extent"),
}


@pytest.mark.parametrize("vol, points, error, message", BAD_INPUTS.values(), ids=BAD_INPUTS.keys())
def test_bad_inputs_raise_clear_errors(vol, points, error, message):
    with pytest.raises(error, match=message):
        tessavox.grid_interp(vol, points)


NATIVE_BAD_ARGUMENTS = {
    "grad_output of the wrong shape": (dict(grad_output=torch.zeros(1, 4, 3)), "grad_output must have shape"),
    "float64 grad_output": (dict(grad_output=torch.zeros(1, 5, 2, dtype=torch.float64)), "grad_output must be a Float"),
    "non-contiguous vol": (dict(vol=torch.zeros(1, 4, 4, 4, 2).permute(0, 4, 1, 2, 3)), "vol must be contiguous"),
    "unbatched vol": (dict(vol=torch.zeros(2, 4, 4, 4)), "vol must have 5 dimensions"),
    "points of another batch": (dict(points=torch.zeros(2, 5, 3)), "points must have shape"),
    "integer vol": (dict(vol=torch.zeros(1, 2, 4, 4, 4, dtype=torch.int32)), "vol must be a float32 or float64"),
    "unknown padding": (dict(padding=2), "padding must be 0"),
    "direction of another shape": (dict(direction=torch.zeros(1, 5, 4)), "direction must have the shape of points"),
    "directional without a direction": (dict(directional=True), "needs a direction"),
}


@every_form
@pytest.mark.parametrize("arguments, message", NATIVE_BAD_ARGUMENTS.values(), ids=NATIVE_BAD_ARGUMENTS.keys())
def test_native_backward_refuses_bad_arguments(form, arguments, message):
    call = dict(
        grad_output=torch.zeros(1, 5, 2),
        vol=torch.zeros(1, 2, 4, 4, 4),
        points=torch.zeros(1, 5, 3),
        direction=None,
        padding=0,
        nearest=False,
        vol_grad=True,
        points_grad=True,
        directional=False,
    )
    call.update(arguments)
    call = {name: form.place(value) if isinstance(value, torch.Tensor) else value for name, value in call.items()}
    with pytest.raises(RuntimeError, match=message):
        form.native.grid_interp_backward(*call.values())


def fit(form, make_loss, steps):
    generator = torch.Generator().manual_seed(5)
    vol = leaf(form.place(0.1 * torch.randn(1, 8, 8, 8, generator=generator)))
    optimizer = torch.optim.Adam([vol], lr=0.05)
    losses = []
    for _ in range(steps):
        points = form.place(leaf(torch.rand(256, 3, generator=generator) * 7))
        loss = make_loss(lambda p: interpolate(form.native, vol, p)[:, 0], points)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    return losses


def sphere_distance(points):
    return (points - 3.5).norm(dim=1) - 2.5


@every_form
def test_training_fits_a_grid_to_a_target_function(form):
    losses = fit(form, lambda field, p: (field(p) - sphere_distance(p)).square().mean(), steps=60)
    assert losses[-1] < 0.05 * losses[0]


@every_form
def test_eikonal_loss_trains_the_grid(form):
    def eikonal(field, points):
        (gradient,) = torch.autograd.grad(field(points).sum(), points, create_graph=True)
        return (gradient.norm(dim=1) - 1).square().mean()

    losses = fit(form, eikonal, steps=60)
    assert losses[-1] < 0.1 * losses[0]


def colliding_points(n=3000):
    # Many points in few cells, so each sample sums many contributions and the
    # order of the sums shows in the last bits.
    return torch.rand(n, 3, generator=torch.Generator().manual_seed(6)) * 2.5


def emulated_vol_grad(seed):
    tessavox_emulated.set_thread_order("shuffle", seed)
    try:
        vol = leaf(torch.randn(2, 4, 4, 4, generator=torch.Generator().manual_seed(7)))
        out = interpolate(EMULATED.native, vol, colliding_points())
        return torch.autograd.grad(out, vol, torch.randn(out.shape, generator=torch.Generator().manual_seed(8)))[0]
    finally:
        tessavox_emulated.set_thread_order("forward", 0)


@pytest.fixture
def deterministic_algorithms(request):
    previous = torch.are_deterministic_algorithms_enabled()
    torch.use_deterministic_algorithms(request.param)
    yield
    torch.use_deterministic_algorithms(previous)


@pytest.mark.parametrize("deterministic_algorithms", [False], indirect=True, ids=["deterministic algorithms off"])
def test_device_accumulation_order_shows_in_the_grid_gradient(deterministic_algorithms):
    # Atomic accumulation follows the thread order: the fixture of the next
    # test would tell a deterministic path from one that is not.
    results = [emulated_vol_grad(seed) for seed in range(4)]
    assert any(not torch.equal(results[0], r) for r in results[1:])


@pytest.mark.parametrize("deterministic_algorithms", [True], indirect=True, ids=["deterministic algorithms on"])
def test_deterministic_mode_repeats_on_the_device(deterministic_algorithms):
    results = [emulated_vol_grad(seed) for seed in range(4)]
    assert all(torch.equal(results[0], r) for r in results[1:])
    cpu_vol = leaf(torch.randn(2, 4, 4, 4, generator=torch.Generator().manual_seed(7)))
    out = tessavox.grid_interp(cpu_vol, colliding_points())
    expected = torch.autograd.grad(out, cpu_vol, torch.randn(out.shape, generator=torch.Generator().manual_seed(8)))
    torch.testing.assert_close(results[0], expected[0], rtol=1e-5, atol=1e-5)


# name: (grid shape, [C, Nz, Ny, Nx] or a batch [B, C, Nz, Ny, Nx]; padding;
# mode; dtype; through the eikonal double backward). Enough points that the layers are
# split among the threads, some tasks starting within a grid. One channel on
# a small grid takes the pass by point below four threads and the layer pass
# from four, so the two passes are compared.
THREAD_SETUPS = {
    "one grid": ((5, 6, 6, 6), "border", "bilinear", torch.float32, False),
    "a batch of grids, zeros padding": ((3, 2, 7, 5, 6), "zeros", "bilinear", torch.float32, False),
    "one channel, float64": ((1, 6, 6, 6), "border", "bilinear", torch.float64, False),
    "nearest, zeros padding": ((3, 6, 6, 6), "zeros", "nearest", torch.float32, False),
    "eikonal double backward": ((4, 6, 6, 6), "border", "bilinear", torch.float32, True),
}


@pytest.mark.parametrize("shape, padding, mode, dtype, eikonal", THREAD_SETUPS.values(), ids=THREAD_SETUPS.keys())
@pytest.mark.parametrize("threads", [1, 2, 3, 4], ids=lambda n: f"{n} threads")
def test_cpu_gradients_do_not_depend_on_the_thread_count(threads, shape, padding, mode, dtype, eikonal):
    def gradients():
        generator = torch.Generator().manual_seed(9)
        vol = leaf(torch.randn(shape, generator=generator, dtype=dtype))
        extent = torch.tensor(shape[:-4:-1], dtype=dtype)  # (Nx, Ny, Nz)
        # Some points beyond the borders, where zeros padding leaves corners out.
        points = leaf(torch.rand(*shape[:-4], 20000, 3, generator=generator, dtype=dtype) * (extent + 1) - 1)
        out = tessavox.grid_interp(vol, points, padding=padding, mode=mode)
        if eikonal:
            (gradient,) = torch.autograd.grad(out.sum(), points, create_graph=True)
            out = gradient.norm(dim=-1)
        return torch.autograd.grad(out, (vol, points), torch.ones_like(out))

    previous = torch.get_num_threads()
    try:
        torch.set_num_threads(1)
        single = gradients()
        torch.set_num_threads(threads)
        for _ in range(2):
            for got, expected in zip(gradients(), single, strict=True):
                assert torch.equal(got, expected)
    finally:
        torch.set_num_threads(previous)


@pytest.mark.parametrize("threads", [2, 3], ids=lambda n: f"{n} threads")
def test_cpu_values_on_threads_are_the_exact_forward_bit_for_bit(threads):
    # Enough points that the threads' runs end within grids; channels enough
    # that the points are served sorted by grid row, and a fourth column that
    # is not a coordinate.
    generator = torch.Generator().manual_seed(10)
    vol = torch.randn(3, 5, 6, 7, 8, generator=generator)
    points = torch.rand(3, 150_000, 4, generator=generator) * torch.tensor([9.0, 8.0, 7.0, 1.0]) - 1
    previous = torch.get_num_threads()
    try:
        torch.set_num_threads(threads)
        values = tessavox.grid_interp(vol, points)
    finally:
        torch.set_num_threads(previous)
    for b in range(3):
        assert torch.equal(values[b], tessavox.grid_interp_cpu(vol[b], points[b]))


_grid = np.random.default_rng(13).standard_normal((2, 4, 5, 6)).astype(np.float32)
_points = (np.random.default_rng(14).random((30, 3)) * [5, 4, 3]).astype(np.float32)

# name: (vol and points as a user passes them; the same values as plain float32 arrays)
NUMPY_INPUTS = {
    "float32": ((_grid, _points), (_grid, _points)),
    "float64": ((_grid.astype(np.float64), _points.astype(np.float64)), (_grid, _points)),
    "one byte into a buffer": ((offset_buffer(_grid), offset_buffer(_points)), (_grid, _points)),
    "reversed views": ((_grid[:, ::-1], _points[::-1]), (np.ascontiguousarray(_grid[:, ::-1]), _points[::-1].copy())),
    "boolean grid": ((_grid > 0, _points), ((_grid > 0).astype(np.float32), _points)),
    "big-endian": ((_grid.astype(">f4"), _points.astype(">f4")), (_grid, _points)),
}


@pytest.mark.parametrize("name", NUMPY_INPUTS)
def test_numpy_arrays_in_numpy_arrays_out(name):
    (vol, points), (plain_vol, plain_points) = NUMPY_INPUTS[name]
    out = tessavox.grid_interp(vol, points)
    assert isinstance(out, np.ndarray) and out.shape == (30, 2)
    expected = tessavox.grid_interp_cpu(torch.from_numpy(plain_vol), torch.from_numpy(plain_points)).numpy()
    if vol.dtype == np.float64:
        # Computed in float64, from the same (float32-exact) values.
        assert out.dtype == np.float64
        reference = grid_interp_torch(torch.from_numpy(plain_vol).double(), torch.from_numpy(plain_points).double())
        np.testing.assert_allclose(out, reference.numpy(), rtol=1e-14, atol=1e-14)
    else:
        assert out.dtype == np.float32
        np.testing.assert_array_equal(out, expected)


@every_form
def test_tensors_one_byte_into_a_buffer_reach_native_code_aligned(form):
    native = aligned_only(form.native)
    vol, points = leaf(offset_tensor(_grid)), leaf(offset_tensor(_points))
    assert vol.data_ptr() % 4 and points.data_ptr() % 4
    out = interpolate(native, form.place(vol) if form.name == "cuda" else vol, points)
    plain_vol, plain_points = leaf(torch.from_numpy(_grid)), leaf(torch.from_numpy(_points))
    expected = interpolate(native, form.place(plain_vol) if form.name == "cuda" else plain_vol, plain_points)
    assert torch.equal(out, expected)
    grads = torch.autograd.grad(out.square().sum(), (vol, points))
    expected_grads = torch.autograd.grad(expected.square().sum(), (plain_vol, plain_points))
    for got, wanted in zip(grads, expected_grads, strict=True):
        assert torch.equal(got, wanted)


@pytest.mark.parametrize(
    "vol, points",
    [(_grid, torch.from_numpy(_points)), (torch.from_numpy(_grid), _points), ([[[[0.0]]]], torch.zeros(1, 3))],
    ids=["numpy grid, tensor points", "tensor grid, numpy points", "nested lists"],
)
def test_grid_interp_refuses_mixed_or_other_inputs(vol, points):
    with pytest.raises(TypeError, match="vol and points must"):
        tessavox.grid_interp(vol, points)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16], ids=str)
def test_normalized_coordinates_in_half_precision_are_rounded_once(dtype):
    vol = torch.zeros(1, 256, 256, 256, device="meta")
    normalized = torch.linspace(-1, 1, 999, dtype=torch.float64)[:, None].expand(-1, 3).to(dtype)
    got = tessavox.normalized_to_sample_coordinates(normalized, vol)
    exact = (normalized.double() + 1) * 127.5
    assert got.dtype == dtype
    # Within half a step of the dtype, as one rounding of the exact value gives.
    step = torch.finfo(dtype).eps * exact.abs().clamp(min=1)
    assert ((got.double() - exact).abs() <= step).all()
    assert torch.equal(got, exact.float().to(dtype))


def test_cpu_grid_gradient_sums_in_point_order_in_float32():
    # Many points in few cells, so that the order of the sums shows in the last bits.
    g = np.random.default_rng(15)
    vol = g.standard_normal((2, 3, 3, 4)).astype(np.float32)
    points = (g.random((4000, 3)) * [4.5, 3.5, 3.5] - 0.75).astype(np.float32)
    grad_output = g.standard_normal((4000, 2)).astype(np.float32)
    batch = [torch.from_numpy(t)[None] for t in (grad_output, vol, points)]
    vol_grad = torch.ops.tessavox.grid_interp_backward(*batch, None, 0, False, True, False, False)[0][0].numpy()

    # The reference: the forward's weights, then each point's eight
    # contributions added to the float32 grid in point order, corner by corner.
    extent = np.array(vol.shape[:0:-1])  # (Nx, Ny, Nz)
    whole = np.trunc(points)
    fraction = points - whole.astype(np.float32)
    lo = np.clip(whole.astype(np.int64), 0, extent - 1)
    hi = np.clip(whole.astype(np.int64) + 1, 0, extent - 1)
    weights = np.stack([np.float32(1) - fraction, fraction], axis=2)  # [Np, axis, side]

    def contributions(n):
        for corner in range(8):
            i, j, k = corner & 1, (corner >> 1) & 1, corner >> 2
            x, y, z = (hi if i else lo)[n, 0], (hi if j else lo)[n, 1], (hi if k else lo)[n, 2]
            yield x, y, z, weights[n, 0, i] * weights[n, 1, j] * weights[n, 2, k]

    expected = np.zeros_like(vol)
    for n in range(len(points)):
        for x, y, z, weight in contributions(n):
            expected[:, z, y, x] += grad_output[n] * weight
    np.testing.assert_array_equal(vol_grad, expected)
    # The order and the precision of the sums show in the last bits: in
    # float64, or in float32 from the last point back, they differ.
    for dtype, order in ((np.float64, slice(None)), (np.float32, slice(None, None, -1))):
        other = np.zeros(vol.shape, dtype=dtype)
        for n in range(len(points))[order]:
            for x, y, z, weight in contributions(n):
                other[:, z, y, x] += grad_output[n].astype(dtype) * weight
        assert not np.array_equal(other.astype(np.float32), vol_grad)
