"""grid_interp_cuda: values against an exact reference of the fused blends and
against grid_interp_cpu, launch coverage, shapes and argument checks."""
from fractions import Fraction

import numpy as np
import pytest
import torch

import tessavox_module
from backends import device_backends
from grid_interp_reference import grid_interp_reference, split_coordinate

F32 = np.float32
NAN = float("nan")


def run(backend, vol, points):
    return backend.module.grid_interp_cuda(backend.tensor(vol), backend.tensor(points)).cpu()


def blend(a, b, t, fused):
    """a * (1 - t) + b * t: b * t in single precision, the weight in double, and
    either one rounding of the exact double expression (fused) or a rounding
    of the product and another of the sum, then to single precision."""
    weight = 1.0 - float(t)
    bt = float(F32(b) * F32(t))
    if fused:
        return F32(float(Fraction(weight) * Fraction(float(a)) + Fraction(bt)))
    return F32(weight * float(a) + bt)


def fused_reference(vol, points):
    """Trilinear samples of a finite grid at points with finite coordinates, x
    first, then y, then z, neighbours clamped per axis, each blend rounded once
    in double precision; exact arithmetic stands in for the fused multiply-add."""
    C, Nz, Ny, Nx = vol.shape
    v = vol.numpy()
    out = np.zeros((len(points), C), dtype=F32)
    for n, point in enumerate(points[:, :3].numpy()):
        (ix, iy, iz), (fx, fy, fz) = split_coordinate(point)
        x0, x1 = (min(max(i, 0), Nx - 1) for i in (ix, ix + 1))
        y0, y1 = (min(max(i, 0), Ny - 1) for i in (iy, iy + 1))
        z0, z1 = (min(max(i, 0), Nz - 1) for i in (iz, iz + 1))
        for c in range(C):
            g = v[c]
            c00 = blend(g[z0, y0, x0], g[z0, y0, x1], fx, True)
            c01 = blend(g[z0, y1, x0], g[z0, y1, x1], fx, True)
            c10 = blend(g[z1, y0, x0], g[z1, y0, x1], fx, True)
            c11 = blend(g[z1, y1, x0], g[z1, y1, x1], fx, True)
            out[n, c] = blend(blend(c00, c01, fy, True), blend(c10, c11, fy, True), fz, True)
    return torch.from_numpy(out)


def assert_same_floats(actual, expected):
    torch.testing.assert_close(actual, expected, rtol=0, atol=0, equal_nan=True)


def random_case(shape, count, seed):
    """A grid and points spread over it and up to two samples beyond every side,
    with some coordinates on sample positions."""
    g = torch.Generator().manual_seed(seed)
    vol = torch.randn(shape, generator=g)
    extents = torch.tensor(shape[1:][::-1], dtype=torch.float32)
    points = torch.rand(count, 3, generator=g) * (extents + 4) - 2
    points[::5] = points[::5].round()
    return vol, points


@device_backends
@pytest.mark.parametrize(
    "shape", [(2, 4, 5, 6), (3, 1, 4, 2), (1, 2, 1, 7)], ids=["2x4x5x6", "extent_1_z", "extent_1_y"]
)
def test_matches_exact_fused_reference_and_cpu(backend, shape):
    vol, points = random_case(shape, 300, seed=sum(shape))
    out = run(backend, vol, points)
    fused = fused_reference(vol, points)
    assert_same_floats(out, fused)
    # The CPU rounds each product on its own: it agrees wherever that rounding
    # does not change the single-precision result.
    cpu = tessavox_module.grid_interp_cpu(vol, points)
    same_rounding = fused == torch.from_numpy(grid_interp_reference(vol.numpy(), points.numpy()))
    assert same_rounding.float().mean() > 0.9
    assert_same_floats(out[same_rounding], cpu[same_rounding])


# Blends where the fused and the separately rounded forms give different single
# floats: with t = 2^-30 the weight 1 - t needs 30 bits, so a * (1 - t) is not a
# double, and the sum lands on a midpoint of single floats when the product is
# rounded first (then to even) but just below it when it is not.
A = float(F32(1 + 2**-23))
T = 2.0**-30
FUSED_WITNESSES = {
    "x": ("x", A, -159.0, F32(1 - 2**-24)),
    "x_negative": ("x", -A, 159.0, F32(-1 + 2**-24)),
    "x_another_midpoint": ("x", A, -287.0, F32(1 - 3 * 2**-24)),
    "y": ("y", A, -159.0, F32(1 - 2**-24)),
    "z": ("z", A, -159.0, F32(1 - 2**-24)),
}


@device_backends
@pytest.mark.parametrize("axis, a, b, expected", FUSED_WITNESSES.values(), ids=FUSED_WITNESSES.keys())
def test_blend_is_one_fused_rounding(backend, axis, a, b, expected):
    # Samples a and b at 0 and 1 along the axis, the point at t along it.
    vol = torch.full((1, 2, 2, 2), 7.0)
    index = {"x": (0, 0, 0, 1), "y": (0, 0, 1, 0), "z": (0, 1, 0, 0)}[axis]
    vol[0, 0, 0, 0], vol[index] = a, b
    point = torch.tensor([[T if axis == c else 0.0 for c in "xyz"]])

    assert blend(a, b, T, fused=True) == expected != blend(a, b, T, fused=False)
    assert run(backend, vol, point).item() == expected
    assert tessavox_module.grid_interp_cpu(vol, point).item() == blend(a, b, T, fused=False)


@device_backends
def test_grid_with_three_different_extents(backend):
    vol = torch.randn(2, 3, 5, 7, generator=torch.Generator().manual_seed(3))
    points = torch.tensor(
        [
            [9.0, 2.0, 1.0],  # beyond x: x index 6
            [3.0, 8.0, 1.0],  # beyond y: y index 4
            [3.0, 2.0, 5.0],  # beyond z: z index 2
            [3.0, 2.0, 4.5],  # between z = 4 and 5: both clamp to plane 2
            [10.0, 10.0, 10.0],
        ]
    )
    expected = torch.stack([vol[:, 1, 2, 6], vol[:, 1, 4, 3], vol[:, 2, 2, 3], vol[:, 2, 2, 3], vol[:, 2, 4, 6]])
    assert torch.equal(run(backend, vol, points), expected)


@device_backends
@pytest.mark.parametrize("count", [1, 16 * 16 * 512, 16 * 16 * 512 + 1], ids=["1", "one_layer", "two_layers"])
def test_every_point_is_computed(backend, count):
    # Integer coordinates return stored samples exactly, so every row, the
    # last one of the second grid layer included, can be checked.
    g = torch.Generator().manual_seed(count)
    vol = 1 + torch.rand(2, 9, 10, 11, generator=g)
    xyz = torch.stack([torch.randint(0, n, (count,), generator=g) for n in (11, 10, 9)], dim=1)
    out = run(backend, vol, xyz.float())
    assert out.shape == (count, 2)
    assert torch.equal(out, vol[:, xyz[:, 2], xyz[:, 1], xyz[:, 0]].t())


@device_backends
@pytest.mark.parametrize(
    "vol_shape, point_count",
    [((0, 3, 4, 5), 6), ((3, 3, 4, 5), 0), ((0, 3, 4, 5), 0), ((3, 0, 4, 5), 0), ((0, 3, 0, 5), 4)],
    ids=["no_channels", "no_points", "neither", "extent_0_without_points", "extent_0_without_channels"],
)
def test_empty_results(backend, vol_shape, point_count):
    out = run(backend, torch.rand(vol_shape), torch.rand(point_count, 3))
    assert out.shape == (point_count, vol_shape[0]) and out.dtype == torch.float32


@device_backends
def test_only_the_first_three_columns_are_read(backend):
    vol, points = random_case((2, 4, 5, 6), 50, seed=4)
    wide = torch.cat([points, torch.full((50, 2), NAN)], dim=1)
    assert torch.equal(run(backend, vol, wide), run(backend, vol, points))


@device_backends
def test_nan_coordinate_gives_nan_in_every_channel(backend):
    vol = torch.rand(3, 4, 5, 6)
    points = torch.tensor([[NAN, 1.0, 1.0], [1.0, NAN, 1.0], [1.0, 1.0, NAN], [1.5, 1.5, 1.5]])
    out = run(backend, vol, points)
    assert torch.isnan(out[:3]).all() and not torch.isnan(out[3]).any()


@device_backends
def test_coordinates_beyond_int32_match_cpu(backend):
    vol = torch.randn(2, 3, 4, 5, generator=torch.Generator().manual_seed(5))
    points = torch.tensor([[3e9, 1.0, 1.0], [-3e9, 1.5, 2.0], [1.0, 1e30, -1e30], [float("inf"), 0.5, -float("inf")]])
    out = run(backend, vol, points)
    assert_same_floats(out, tessavox_module.grid_interp_cpu(vol, points))
    assert torch.equal(out[0], vol[:, 1, 1, 4])


@device_backends
@pytest.mark.parametrize(
    "vol_shape, points_shape, message",
    [
        ((2, 3, 4, 5), (6, 2), "points must have at least 3 columns"),
        ((2, 0, 4, 5), (6, 3), "vol must have a non-zero extent along x, y and z"),
        ((2, 3, 4, 0), (1, 3), "vol must have a non-zero extent along x, y and z"),
    ],
    ids=["two_columns", "extent_0_z", "extent_0_x"],
)
def test_unservable_sizes_are_refused_like_cpu(backend, vol_shape, points_shape, message):
    vol, points = torch.rand(vol_shape), torch.rand(points_shape)
    for call in (lambda: tessavox_module.grid_interp_cpu(vol, points), lambda: run(backend, vol, points)):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value).startswith(message)


def test_cuda_module_refuses_cpu_grid():
    with pytest.raises(RuntimeError) as err:
        tessavox_module.grid_interp_cuda(torch.rand(4, 3, dtype=torch.float64).t(), torch.rand(2, 3))
    assert str(err.value).startswith("vol must be a CUDA tensor")


GOOD_VOL = lambda: torch.rand(2, 3, 4, 5)  # noqa: E731
GOOD_POINTS = lambda: torch.rand(6, 3)  # noqa: E731
BAD_ARGUMENTS = {
    "vol_not_contiguous": (lambda: torch.rand(2, 3, 4, 5).transpose(1, 3), GOOD_POINTS, "vol must be contiguous"),
    "vol_float64": (lambda: torch.rand(2, 3, 4, 5, dtype=torch.float64), GOOD_POINTS, "vol must be a float tensor"),
    "vol_three_dimensions": (lambda: torch.rand(3, 4, 5), GOOD_POINTS, "vol must be 4-dimension"),
    "vol_type_before_dimensions": (lambda: torch.rand(3, 4, dtype=torch.float64), GOOD_POINTS, "vol must be a float tensor"),
    "vol_before_points": (lambda: torch.rand(3, 4, 5), lambda: torch.rand(3, 6).t(), "vol must be 4-dimension"),
    "points_not_contiguous": (GOOD_VOL, lambda: torch.rand(3, 6).t(), "points must be contiguous"),
    "points_three_dimensions": (GOOD_VOL, lambda: torch.rand(6, 3, 1), "points must be 2-dimension"),
    "points_float64_refused_by_typed_view": (
        GOOD_VOL,
        lambda: torch.rand(6, 3, dtype=torch.float64),
        "expected scalar type Float but found Double",
    ),
    "points_float64_refused_without_points": (
        GOOD_VOL,
        lambda: torch.rand(0, 3, dtype=torch.float64),
        "expected scalar type Float but found Double",
    ),
}


@device_backends
@pytest.mark.parametrize("make_vol, make_points, message", BAD_ARGUMENTS.values(), ids=BAD_ARGUMENTS.keys())
def test_bad_arguments_are_refused_in_order(backend, make_vol, make_points, message):
    with pytest.raises(RuntimeError) as err:
        run(backend, make_vol(), make_points())
    assert str(err.value).startswith(message) or message in str(err.value)
    if "must" in message:
        assert str(err.value).startswith(message)


@device_backends
def test_points_off_the_device_are_refused(backend):
    other = "cpu" if backend.device.type == "cuda" else "meta"
    with pytest.raises(RuntimeError) as err:
        backend.module.grid_interp_cuda(backend.tensor(torch.rand(2, 3, 4, 5)), torch.rand(6, 3, device=other))
    assert str(err.value).startswith("points must be a CUDA tensor")


@device_backends
def test_grid_beyond_32_bit_accessors_raises(backend):
    # 3 x 1024 x 1024 x 1025 samples pass 2^31. The refusal comes before any
    # kernel reads the grid, so on the emulated device its pages are never
    # committed.
    shape = (3, 1024, 1024, 1025)
    if backend.device.type == "cuda" and torch.cuda.mem_get_info()[0] < 4 * np.prod(shape) * 1.1:
        pytest.skip("not enough free device memory")
    vol = backend.empty(*shape)
    points = backend.tensor(torch.tensor([[1024.0, 1023.0, 1023.0]]))
    with pytest.raises(RuntimeError, match="numel needs to be smaller than int32_t max"):
        backend.module.grid_interp_cuda(vol, points)


@pytest.mark.skipif(torch.cuda.device_count() < 2, reason="needs two CUDA devices")
def test_points_on_another_cuda_device_are_refused():
    with pytest.raises(RuntimeError) as err:
        tessavox_module.grid_interp_cuda(torch.rand(2, 3, 4, 5, device="cuda:0"), torch.rand(6, 3, device="cuda:1"))
    assert str(err.value).startswith("points must be on the device of vol, got cuda:1 and cuda:0")
