"""The exact grid interpolation, grid_interp_cpu and grid_interp_cuda:
trilinear sampling of a feature grid [C, Nz, Ny, Nx] at points [Np, 3+] given
in sample units (x, y, z).

The behaviours first, one body over every form, each form against its
reference: the CPU rounds the product a * (1 - t) of a blend on its own, the
device fuses it into the sum. Then what only the CPU form does (serving the
points in chunks sorted by grid row) and what only the device forms do."""

import math
import re

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from scipy import ndimage

import tessavox_module
from tessavox_module import grid_interp_cpu

from forms import device_forms, every_form
from references.grid_interp_reference import blend, fused_blend_of_one, grid_interp_reference

F32 = np.float32
INF, NAN = math.inf, math.nan
AXES = {"x": 0, "y": 1, "z": 2}
INSIDE = (3.0, 2.0, 1.0)  # an integer position inside the [2, 3, 5, 7] grid


def random_grid(shape, seed):
    rng = np.random.default_rng(seed)
    return torch.from_numpy(rng.standard_normal(shape, dtype=np.float32))


@pytest.fixture
def vol():
    """C = 2, Nz = 3, Ny = 5, Nx = 7: every axis has its own extent."""
    return random_grid((2, 3, 5, 7), seed=3)


def run(form, vol, points):
    return form.grid_interp(form.place(vol), form.place(points)).cpu()


def extent(vol, axis):
    return vol.shape[3 - axis]


def at(*xyz):
    return torch.tensor([xyz], dtype=torch.float32)


def along(axis, coordinate):
    """The point INSIDE with one coordinate replaced."""
    xyz = list(INSIDE)
    xyz[axis] = coordinate
    return at(*xyz)


def line(vol, axis):
    """The samples through INSIDE along an axis, [C, N]."""
    x, y, z = (int(v) for v in INSIDE)
    return [vol[:, z, y, :], vol[:, z, :, x], vol[:, :, y, x]][axis]


def assert_bitwise_equal(actual, expected):
    actual, expected = np.asarray(actual, dtype=np.float32), np.asarray(expected, dtype=np.float32)
    assert actual.shape == expected.shape
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(actual), nan)
    np.testing.assert_array_equal(actual[~nan].view(np.uint32), expected[~nan].view(np.uint32))


def scattered_points(vol, count, seed):
    """Points over the whole grid and around it, every region of each axis."""
    rng = np.random.default_rng(seed)
    far = np.array([extent(vol, axis) for axis in range(3)], dtype=np.float32) + 2
    points = rng.uniform(-2.5, far, size=(count, 3)).astype(np.float32)
    points[: count // 4] = np.round(points[: count // 4])  # integer positions
    return torch.from_numpy(points)


# --- every form -----------------------------------------------------------------

# (grid shape, point count)
REFERENCE_CASES = {
    "extents 3, 5, 7": ((2, 3, 5, 7), 4000),
    "extents 4, 5, 6": ((2, 4, 5, 6), 300),
    "extent 1 along z": ((3, 1, 4, 2), 300),
    "extent 1 along y": ((1, 2, 1, 7), 300),
}
SPECIAL_COORDINATES = torch.tensor([0.0, -0.5, -1.0, 1e-30, -1e-30, 6.0, 7.0, INF, -INF, NAN, 3e9, -3e9, 1e30, -1e30])


@every_form
@pytest.mark.parametrize("shape, count", REFERENCE_CASES.values(), ids=REFERENCE_CASES.keys())
def test_matches_its_reference_bit_for_bit(form, shape, count):
    vol = random_grid(shape, seed=sum(shape))
    points = scattered_points(vol, count, seed=count)
    special = count // 10
    picks = torch.randint(len(SPECIAL_COORDINATES), (special, 3), generator=torch.Generator().manual_seed(1))
    points[:special] = SPECIAL_COORDINATES[picks]
    expected = grid_interp_reference(vol.numpy(), points.numpy(), fused=form.runs_device_code)
    assert_bitwise_equal(run(form, vol, points), expected)


# The value along one axis, other coordinates on samples: (coordinate from the
# extent n, expected value from the samples s of that line). Fractions 0.25
# and -0.5 keep both weighted samples exact in double, so the expected value
# is the exact sum rounded once to float32.
BORDER_TABLE = {
    "exact sample": (lambda n: 1.0, lambda s: s[:, 1]),
    "interior": (lambda n: 1.25, lambda s: 0.75 * s[:, 1].double() + 0.25 * s[:, 2].double()),
    "last sample": (lambda n: n - 1.0, lambda s: s[:, -1]),
    "beyond far border": (lambda n: n + 3.0, lambda s: s[:, -1]),
    "beyond far border, fractional": (lambda n: n + 1.5, lambda s: s[:, -1]),
    "band before first sample": (lambda n: -0.5, lambda s: 1.5 * s[:, 0].double() - 0.5 * s[:, 1].double()),
    "minus one": (lambda n: -1.0, lambda s: s[:, 0]),
    "below minus one": (lambda n: -1.5, lambda s: s[:, 0]),
    "far below": (lambda n: -1e6, lambda s: s[:, 0]),
}


@every_form
@pytest.mark.parametrize("axis", AXES.values(), ids=AXES.keys())
@pytest.mark.parametrize("case", BORDER_TABLE.values(), ids=BORDER_TABLE.keys())
def test_border_table_along_each_axis(form, vol, axis, case):
    coordinate, value = case
    out = run(form, vol, along(axis, coordinate(extent(vol, axis))))
    assert_bitwise_equal(out[0], value(line(vol, axis)).float())


# Coordinates whose integer part does not fit in int32 saturate to the border.
HUGE = [INF, 3e38, 3e9, 2.0**31, -(2.0**31), -3e9, -3e38, -INF]


@every_form
@pytest.mark.parametrize("axis", AXES.values(), ids=AXES.keys())
@pytest.mark.parametrize("coordinate", HUGE)
def test_huge_coordinate_gives_border_sample(form, vol, axis, coordinate):
    out = run(form, vol, along(axis, coordinate))
    assert_bitwise_equal(out[0], line(vol, axis)[:, -1 if coordinate > 0 else 0])


@every_form
def test_extent_one_axes_are_constant(form):
    vol = random_grid((3, 1, 4, 1), seed=4)  # Nz = Nx = 1
    coordinates = torch.tensor([-7.0, -1.0, -0.75, -0.25, 0.0, 0.3, 0.5, 1.0, 2.5, 40.0])
    xs, zs = torch.meshgrid(coordinates, coordinates, indexing="ij")
    points = torch.stack([xs.flatten(), torch.full_like(xs.flatten(), 2.0), zs.flatten()], dim=1)
    out = run(form, vol, points)
    torch.testing.assert_close(out, vol[:, 0, 2, 0].expand_as(out), rtol=1e-6, atol=0)
    assert_bitwise_equal(out, grid_interp_reference(vol.numpy(), points.numpy(), fused=form.runs_device_code))


@every_form
@pytest.mark.parametrize("axis", AXES.values(), ids=AXES.keys())
def test_nan_coordinate_gives_nan_in_every_channel(form, vol, axis):
    points = torch.cat([along(axis, NAN), at(*INSIDE)])
    out = run(form, vol, points)
    assert out[0].isnan().all()
    assert_bitwise_equal(out[1], vol[:, 1, 2, 3])


@every_form
@pytest.mark.parametrize("sample", [NAN, INF, -INF])
@pytest.mark.parametrize("axis", AXES.values(), ids=AXES.keys())
def test_non_finite_sample_under_zero_weight_gives_nan(form, vol, axis, sample):
    """The point lies exactly on a sample; its next neighbour along the axis
    has weight 0, but 0 * inf and 0 * nan are NaN and enter the sum."""
    x, y, z = (int(v) for v in INSIDE)
    neighbour = [(z, y, x + 1), (z, y + 1, x), (z + 1, y, x)][axis]
    vol[(1, *neighbour)] = sample
    out = run(form, vol, at(*INSIDE))[0]
    assert out[1].isnan()
    assert_bitwise_equal(out[0], vol[0, z, y, x])


@every_form
def test_columns_after_the_third_are_ignored(form, vol):
    points = scattered_points(vol, 50, seed=5)
    wide = torch.cat([points, torch.full((50, 2), NAN)], dim=1)
    assert_bitwise_equal(run(form, vol, wide), run(form, vol, points))


# (grid shape, points shape): the result is [Np, C].
EMPTY = {
    "no points": ((2, 3, 5, 7), (0, 3)),
    "no channels": ((0, 3, 5, 7), (4, 3)),
    "neither": ((0, 3, 4, 5), (0, 3)),
    # An empty extent is never read without channels or without points.
    "extent 0 along z without channels": ((0, 0, 5, 7), (4, 3)),
    "extent 0 along y without channels": ((0, 3, 0, 5), (4, 3)),
    "extent 0 along y without points": ((2, 3, 0, 7), (0, 4)),
    "extent 0 along z without points": ((3, 0, 4, 5), (0, 3)),
}


@every_form
@pytest.mark.parametrize("vol_shape, points_shape", EMPTY.values(), ids=EMPTY.keys())
def test_empty_results(form, vol_shape, points_shape):
    out = run(form, torch.rand(vol_shape), torch.rand(points_shape))
    assert out.shape == (points_shape[0], vol_shape[0])
    assert out.dtype == torch.float32


@every_form
def test_grid_with_three_different_extents(form):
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
    assert torch.equal(run(form, vol, points), expected)


# The device launches 16 x 16 threads per block and at most 512 blocks per layer of the grid.
LAUNCH_LAYER = 16 * 16 * 512


@every_form
@pytest.mark.parametrize(
    "count", [1, LAUNCH_LAYER, LAUNCH_LAYER + 1], ids=["one point", "one launch layer", "two launch layers"]
)
def test_every_point_is_computed(form, count):
    # Integer coordinates return stored samples exactly, so every row, the
    # last one of the second launch layer included, can be checked.
    g = torch.Generator().manual_seed(count)
    vol = 1 + torch.rand(2, 9, 10, 11, generator=g)
    xyz = torch.stack([torch.randint(0, n, (count,), generator=g) for n in (11, 10, 9)], dim=1)
    out = run(form, vol, xyz.float())
    assert out.shape == (count, 2)
    assert torch.equal(out, vol[:, xyz[:, 2], xyz[:, 1], xyz[:, 0]].t())


# Blends where one rounding (device) and two (CPU) give different floats:
# (axis, a, b, t, the result of one rounding). With t = 2^-30 the weight 1 - t
# needs 30 bits, so a * (1 - t) is not a double, and the sum lands on a
# midpoint of floats when the product is rounded first (then to even) but just
# below it when it is not.
A = float(F32(1 + 2**-23))
T = 2.0**-30
ROUNDING_WITNESSES = {
    "x": ("x", A, -159.0, T, F32(1 - 2**-24)),
    "x, negative": ("x", -A, 159.0, T, F32(-1 + 2**-24)),
    "x, another midpoint": ("x", A, -287.0, T, F32(1 - 3 * 2**-24)),
    "y": ("y", A, -159.0, T, F32(1 - 2**-24)),
    "z": ("z", A, -159.0, T, F32(1 - 2**-24)),
    # The double product a * (1 - t) rounds down onto a float midpoint, which
    # then rounds to even, while the exact a * (1 - t) + b * t lies above it.
    "x, product rounded onto a midpoint": (
        "x",
        float.fromhex("0x1.011d6ep+0"),
        float.fromhex("0x1.737938p-46"),
        float.fromhex("0x1.08a1f2p-8"),
        F32(float.fromhex("0x1.0013a6p+0")),
    ),
}


@every_form
@pytest.mark.parametrize("axis, a, b, t, one_rounding", ROUNDING_WITNESSES.values(), ids=ROUNDING_WITNESSES.keys())
def test_blend_rounds_once_on_the_device_and_twice_on_the_cpu(form, axis, a, b, t, one_rounding):
    # Samples a and b at 0 and 1 along the axis, the point at t along it.
    vol = torch.full((1, 2, 2, 2), 7.0)
    index = {"x": (0, 0, 0, 1), "y": (0, 0, 1, 0), "z": (0, 1, 0, 0)}[axis]
    vol[0, 0, 0, 0], vol[index] = a, b
    point = torch.tensor([[t if axis == c else 0.0 for c in "xyz"]])

    two_roundings = blend(F32(a), F32(b), F32(t))
    assert fused_blend_of_one(a, b, t) == one_rounding != two_roundings
    assert run(form, vol, point).item() == (one_rounding if form.runs_device_code else two_roundings)


UNSERVABLE = {
    "points of two columns": ((2, 3, 4, 5), (6, 2), "points must have at least 3 columns"),
    "extent 0 along z": ((2, 0, 4, 5), (6, 3), "vol must have a non-zero extent along x, y and z"),
    "extent 0 along x": ((2, 3, 4, 0), (1, 3), "vol must have a non-zero extent along x, y and z"),
}


@every_form
@pytest.mark.parametrize("vol_shape, points_shape, message", UNSERVABLE.values(), ids=UNSERVABLE.keys())
def test_unservable_sizes_are_refused(form, vol_shape, points_shape, message):
    with pytest.raises(RuntimeError, match="^" + re.escape(message)):
        run(form, torch.rand(vol_shape), torch.rand(points_shape))


GRID = torch.zeros(1, 2, 2, 2)
POINTS = torch.zeros(4, 3)


@every_form
@pytest.mark.parametrize(
    "args, kwargs",
    [((), {"vol": GRID, "points": POINTS}), ((GRID,), {"points": POINTS}), ((GRID,), {}), ((GRID, POINTS, POINTS), {})],
    ids=["keywords", "one keyword", "one argument", "three arguments"],
)
def test_only_two_positional_arguments(form, args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        form.grid_interp(*args, **kwargs)


# Independent peers. grid_sample (align_corners=True, padding_mode='border')
# and map_coordinates (order=1, mode='nearest') clamp the coordinate to the
# grid, which agrees with truncation plus clamped neighbours everywhere except
# the band (-1, 0) before the first sample of an axis.


def sample_grid_sample(vol, points):
    sizes = torch.tensor([extent(vol, axis) for axis in range(3)], dtype=torch.float64)
    grid = (points.double() / (sizes - 1) * 2 - 1).float().reshape(1, 1, 1, -1, 3)
    out = F.grid_sample(vol[None], grid, mode="bilinear", padding_mode="border", align_corners=True)
    return out.reshape(vol.shape[0], -1).t()


def sample_map_coordinates(vol, points):
    zyx = points.double().numpy()[:, ::-1].T
    planes = [ndimage.map_coordinates(plane.double().numpy(), zyx, order=1, mode="nearest") for plane in vol]
    return torch.from_numpy(np.stack(planes, axis=1)).float()


PEERS = {"grid_sample": sample_grid_sample, "map_coordinates": sample_map_coordinates}


@every_form
@pytest.mark.parametrize("peer", PEERS.values(), ids=PEERS.keys())
def test_agrees_with_peers_outside_the_band(form, vol, peer):
    points = scattered_points(vol, 3000, seed=6)
    points = points[((points < 0) & (points > -1)).any(dim=1).logical_not()]
    torch.testing.assert_close(run(form, vol, points), peer(vol, points), rtol=1e-5, atol=1e-5)


@every_form
@pytest.mark.parametrize("peer", PEERS.values(), ids=PEERS.keys())
@pytest.mark.parametrize("axis", AXES.values(), ids=AXES.keys())
def test_band_before_first_sample_extrapolates(form, vol, peer, axis):
    """In (-1, 0) the peers return the value at coordinate 0; grid_interp
    continues the line through coordinates 0 and 1, so the difference is
    coordinate * (value at 1 - value at 0)."""
    points = scattered_points(vol, 500, seed=7)
    points = points.clamp(min=0, max=2)  # inside along every axis
    band = torch.linspace(-0.95, -0.05, len(points))
    points[:, axis] = band
    at_zero, at_one = points.clone(), points.clone()
    at_zero[:, axis], at_one[:, axis] = 0.0, 1.0
    difference = run(form, vol, points) - peer(vol, points)
    expected = band[:, None] * (peer(vol, at_one) - peer(vol, at_zero))
    torch.testing.assert_close(difference, expected, rtol=0, atol=3e-6)


# --- the CPU form ------------------------------------------------------------------

# Points are served in chunks of this many, sorted by grid row where a chunk
# has at least 4 points per row and the grid at least 4 channels, and their
# results written back in the given order.
CHUNK = 2**17


@pytest.fixture
def features():
    """C = 5, Nz = 3, Ny = 5, Nx = 7: 15 grid rows, so that 60 points or more
    are served sorted."""
    rng = np.random.default_rng(13)
    return torch.from_numpy(rng.standard_normal((5, 3, 5, 7), dtype=np.float32))


def by_rows(points):
    """Indices that sort points by the grid row (z, y) of their lowest neighbours."""
    with np.errstate(invalid="ignore"):
        return np.lexsort((points[:, 0], np.floor(points[:, 1]), np.floor(points[:, 2])))


def swap_last_two(points):
    if len(points) >= 2:
        points[[-1, -2]] = points[[-2, -1]]
    return points


def with_special_coordinates(points):
    rng = np.random.default_rng(9)
    special = rng.choice(np.float32([NAN, INF, -INF, 1e30, -1e30, -1.5]), points.shape)
    return np.where(rng.random(points.shape) < 0.3, special, points).astype(np.float32)


# Orders of points: scattered points -> the points in that order.
ORDERS = {
    "given": lambda p: p,
    "rows ascending": lambda p: p[by_rows(p)],
    "rows descending": lambda p: p[by_rows(p)[::-1]],
    "rows ascending but the last two": lambda p: swap_last_two(p[by_rows(p)]),
    "a few points repeated": lambda p: p[np.random.default_rng(8).integers(0, min(3, len(p)), len(p))],
    "one row": lambda p: np.concatenate([p[:, :1], np.full((len(p), 2), 1.5, np.float32)], axis=1),
    "nan, inf and far coordinates": with_special_coordinates,
}


@pytest.mark.parametrize(
    "count", [1, 2, 17, 59, 60, 61, 1000, CHUNK - 1, CHUNK + 1, 2 * CHUNK + 3], ids=lambda n: f"{n} points"
)
@pytest.mark.parametrize("order", ORDERS.values(), ids=ORDERS.keys())
def test_results_come_back_in_the_given_order(features, order, count):
    points = scattered_points(features, count, seed=count).numpy()
    points = torch.from_numpy(np.ascontiguousarray(order(points)))
    expected = grid_interp_reference(features.numpy(), points.numpy())
    assert_bitwise_equal(grid_interp_cpu(features, points), expected)


@pytest.mark.parametrize("channels", [1, 3, 4, 8, 9, 17], ids=lambda n: f"{n} channels")
@pytest.mark.parametrize("count", [5, CHUNK + 5], ids=lambda n: f"{n} points")
def test_every_channel_of_every_point(channels, count):
    rng = np.random.default_rng(channels)
    vol = torch.from_numpy(rng.standard_normal((channels, 4, 3, 6), dtype=np.float32))
    wide = torch.cat([scattered_points(vol, count, seed=channels), torch.full((count, 2), NAN)], dim=1)
    assert_bitwise_equal(grid_interp_cpu(vol, wide), grid_interp_reference(vol.numpy(), wide.numpy()))


@pytest.mark.parametrize(
    "shape",
    [(4, 1, 1, 9), (4, 9, 1, 1), (4, 16, 2048, 1), (4, 1, 70000, 1)],
    ids=["one row", "one column", "a quarter as many rows as points", "more rows than points"],
)
def test_grids_of_one_row_to_many(shape):
    rng = np.random.default_rng(11)
    vol = torch.from_numpy(rng.standard_normal(shape, dtype=np.float32))
    points = scattered_points(vol, CHUNK + 5, seed=12)
    assert_bitwise_equal(grid_interp_cpu(vol, points), grid_interp_reference(vol.numpy(), points.numpy()))


@pytest.mark.parametrize(
    "vol, points",
    [
        (torch.zeros(1, 2, 2, 2, dtype=torch.float64), torch.zeros(1, 3)),
        (torch.zeros(1, 2, 2, 2, dtype=torch.float16), torch.zeros(1, 3)),
        (torch.zeros(1, 2, 2, 2), torch.zeros(1, 3, dtype=torch.float64)),
        (torch.zeros(1, 2, 2, 2), torch.zeros(1, 3, dtype=torch.int32)),
    ],
    ids=["vol float64", "vol float16", "points float64", "points int32"],
)
def test_other_element_types_are_refused(vol, points):
    with pytest.raises(RuntimeError, match="Float"):
        grid_interp_cpu(vol, points)


META = torch.device("meta")

# (vol, points, message): each row breaks the check it names and every later
# one, so the row also shows that the earlier check runs first.
CHECKS = {
    "vol on the meta device": (
        torch.zeros(3, 2, 2, device=META).transpose(0, 2),
        torch.zeros(3, device=META),
        "vol must be a CPU tensor",
    ),
    "vol not contiguous": (
        torch.zeros(2, 2, 2, 3).transpose(0, 3),
        torch.zeros(3, device=META),
        "vol must be contiguous",
    ),
    "vol of 3 dimensions": (torch.zeros(2, 2, 2), torch.zeros(3, device=META), "vol must be 4-dimension"),
    "vol of 5 dimensions": (torch.zeros(1, 1, 2, 2, 2), torch.zeros(3, device=META), "vol must be 4-dimension"),
    "points on the meta device": (
        GRID,
        torch.zeros(2, 3, 4, device=META).transpose(0, 2),
        "points must be a CPU tensor",
    ),
    "points not contiguous": (GRID, torch.zeros(3, 4).t()[:, None], "points must be contiguous"),
    "points of 1 dimension": (GRID, torch.zeros(3), "points must be 2-dimension"),
    "points of 3 dimensions": (GRID, torch.zeros(1, 4, 3), "points must be 2-dimension"),
    "points of 2 columns, vol of extent 0": (
        torch.zeros(1, 0, 2, 2),
        torch.zeros(4, 2),
        "points must have at least 3 columns",
    ),
    "no points of 2 columns": (GRID, torch.zeros(0, 2), "points must have at least 3 columns"),
    "extent 0 along z": (torch.zeros(1, 0, 2, 2), POINTS, "vol must have a non-zero extent along x, y and z"),
    "extent 0 along y": (torch.zeros(1, 2, 0, 2), POINTS, "vol must have a non-zero extent along x, y and z"),
    "extent 0 along x": (torch.zeros(1, 2, 2, 0), POINTS, "vol must have a non-zero extent along x, y and z"),
}


@pytest.mark.parametrize("vol, points, message", CHECKS.values(), ids=CHECKS.keys())
def test_checks_and_their_order(vol, points, message):
    with pytest.raises(RuntimeError, match="^" + re.escape(message)):
        grid_interp_cpu(vol, points)


# --- the device forms ----------------------------------------------------------


@device_forms
@pytest.mark.parametrize(
    "shape", [(2, 4, 5, 6), (3, 1, 4, 2), (1, 2, 1, 7)], ids=["extents 4, 5, 6", "extent 1 along z", "extent 1 along y"]
)
def test_device_agrees_with_cpu_wherever_one_rounding_gives_what_two_do(form, shape):
    vol = random_grid(shape, seed=sum(shape))
    points = scattered_points(vol, 300, seed=sum(shape))
    device = run(form, vol, points)
    fused = torch.from_numpy(grid_interp_reference(vol.numpy(), points.numpy(), fused=True))
    same_rounding = fused == torch.from_numpy(grid_interp_reference(vol.numpy(), points.numpy()))
    assert same_rounding.float().mean() > 0.9
    assert torch.equal(device[same_rounding], grid_interp_cpu(vol, points)[same_rounding])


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
    "vol_type_before_dimensions": (
        lambda: torch.rand(3, 4, dtype=torch.float64),
        GOOD_POINTS,
        "vol must be a float tensor",
    ),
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


@device_forms
@pytest.mark.parametrize("make_vol, make_points, message", BAD_ARGUMENTS.values(), ids=BAD_ARGUMENTS.keys())
def test_bad_arguments_are_refused_in_order(form, make_vol, make_points, message):
    with pytest.raises(RuntimeError) as err:
        run(form, make_vol(), make_points())
    assert str(err.value).startswith(message) or message in str(err.value)
    if "must" in message:
        assert str(err.value).startswith(message)


@device_forms
def test_points_off_the_device_are_refused(form):
    other = "cpu" if form.device.type == "cuda" else "meta"
    with pytest.raises(RuntimeError) as err:
        form.grid_interp(form.place(torch.rand(2, 3, 4, 5)), torch.rand(6, 3, device=other))
    assert str(err.value).startswith("points must be a CUDA tensor")


@device_forms
def test_grid_beyond_32_bit_accessors_raises(form):
    # 3 x 1024 x 1024 x 1025 samples pass 2^31. The refusal comes before any
    # kernel reads the grid, so on the emulated device its pages are never
    # committed.
    shape = (3, 1024, 1024, 1025)
    if form.device.type == "cuda" and torch.cuda.mem_get_info()[0] < 4 * np.prod(shape) * 1.1:
        pytest.skip("not enough free device memory")
    vol = form.empty(*shape)
    points = form.place(torch.tensor([[1024.0, 1023.0, 1023.0]]))
    with pytest.raises(RuntimeError, match="numel needs to be smaller than int32_t max"):
        form.grid_interp(vol, points)


@pytest.mark.skipif(torch.cuda.device_count() < 2, reason="needs two CUDA devices")
def test_points_on_another_cuda_device_are_refused():
    with pytest.raises(RuntimeError) as err:
        tessavox_module.grid_interp_cuda(torch.rand(2, 3, 4, 5, device="cuda:0"), torch.rand(6, 3, device="cuda:1"))
    assert str(err.value).startswith("points must be on the device of vol, got cuda:1 and cuda:0")
