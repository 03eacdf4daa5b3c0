"""tessavox_module.grid_interp_cpu: trilinear sampling of a feature grid
[C, Nz, Ny, Nx] at points [Np, 3+] given in sample units (x, y, z)."""
import math
import re
from fractions import Fraction

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from scipy import ndimage

from grid_interp_reference import grid_interp_reference
from tessavox_module import grid_interp_cpu

INF, NAN = math.inf, math.nan
AXES = {"x": 0, "y": 1, "z": 2}
INSIDE = (3.0, 2.0, 1.0)  # an integer position inside the [2, 3, 5, 7] grid


@pytest.fixture
def vol():
    """C = 2, Nz = 3, Ny = 5, Nx = 7: every axis has its own extent."""
    rng = np.random.default_rng(3)
    return torch.from_numpy(rng.standard_normal((2, 3, 5, 7), dtype=np.float32))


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


def test_matches_reference_bit_for_bit(vol):
    points = scattered_points(vol, 4000, seed=0)
    special = torch.tensor([0.0, -0.5, -1.0, 1e-30, -1e-30, 6.0, 7.0, INF, -INF, NAN, 3e9, -3e9])
    points[:400] = special[torch.randint(len(special), (400, 3), generator=torch.Generator().manual_seed(1))]
    assert_bitwise_equal(grid_interp_cpu(vol, points), grid_interp_reference(vol.numpy(), points.numpy()))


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


@pytest.mark.parametrize("count", [1, 2, 17, 59, 60, 61, 1000, CHUNK - 1, CHUNK + 1, 2 * CHUNK + 3])
@pytest.mark.parametrize("order", ORDERS.values(), ids=ORDERS.keys())
def test_results_come_back_in_the_given_order(features, order, count):
    points = scattered_points(features, count, seed=count).numpy()
    points = torch.from_numpy(np.ascontiguousarray(order(points)))
    expected = grid_interp_reference(features.numpy(), points.numpy())
    assert_bitwise_equal(grid_interp_cpu(features, points), expected)


@pytest.mark.parametrize("channels", [1, 3, 4, 8, 9, 17])
@pytest.mark.parametrize("count", [5, CHUNK + 5])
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


@pytest.mark.parametrize("axis", AXES.values(), ids=AXES.keys())
@pytest.mark.parametrize("case", BORDER_TABLE.values(), ids=BORDER_TABLE.keys())
def test_border_table_along_each_axis(vol, axis, case):
    coordinate, value = case
    out = grid_interp_cpu(vol, along(axis, coordinate(extent(vol, axis))))
    assert_bitwise_equal(out[0], value(line(vol, axis)).float())


# Coordinates whose integer part does not fit in int32 saturate to the border.
HUGE = [INF, 3e38, 3e9, 2.0**31, -(2.0**31), -3e9, -3e38, -INF]


@pytest.mark.parametrize("axis", AXES.values(), ids=AXES.keys())
@pytest.mark.parametrize("coordinate", HUGE)
def test_huge_coordinate_gives_border_sample(vol, axis, coordinate):
    out = grid_interp_cpu(vol, along(axis, coordinate))
    assert_bitwise_equal(out[0], line(vol, axis)[:, -1 if coordinate > 0 else 0])


def test_extent_one_axes_are_constant():
    rng = np.random.default_rng(4)
    vol = torch.from_numpy(rng.standard_normal((3, 1, 4, 1), dtype=np.float32))  # Nz = Nx = 1
    coordinates = torch.tensor([-7.0, -1.0, -0.75, -0.25, 0.0, 0.3, 0.5, 1.0, 2.5, 40.0])
    xs, zs = torch.meshgrid(coordinates, coordinates, indexing="ij")
    points = torch.stack([xs.flatten(), torch.full_like(xs.flatten(), 2.0), zs.flatten()], dim=1)
    out = grid_interp_cpu(vol, points)
    torch.testing.assert_close(out, vol[:, 0, 2, 0].expand_as(out), rtol=1e-6, atol=0)
    assert_bitwise_equal(out, grid_interp_reference(vol.numpy(), points.numpy()))


@pytest.mark.parametrize("axis", AXES.values(), ids=AXES.keys())
def test_nan_coordinate_gives_nan_in_every_channel(vol, axis):
    points = torch.cat([along(axis, NAN), at(*INSIDE)])
    out = grid_interp_cpu(vol, points)
    assert out[0].isnan().all()
    assert_bitwise_equal(out[1], vol[:, 1, 2, 3])


@pytest.mark.parametrize("sample", [NAN, INF, -INF])
@pytest.mark.parametrize("axis", AXES.values(), ids=AXES.keys())
def test_non_finite_sample_under_zero_weight_gives_nan(vol, axis, sample):
    """The point lies exactly on a sample; its next neighbour along the axis
    has weight 0, but 0 * inf and 0 * nan are NaN and enter the sum."""
    x, y, z = (int(v) for v in INSIDE)
    neighbour = [(z, y, x + 1), (z, y + 1, x), (z + 1, y, x)][axis]
    vol[(1, *neighbour)] = sample
    out = grid_interp_cpu(vol, at(*INSIDE))[0]
    assert out[1].isnan()
    assert_bitwise_equal(out[0], vol[0, z, y, x])


def test_columns_after_the_third_are_ignored(vol):
    points = scattered_points(vol, 50, seed=5)
    wide = torch.cat([points, torch.full((50, 2), NAN)], dim=1)
    assert_bitwise_equal(grid_interp_cpu(vol, wide), grid_interp_cpu(vol, points))


@pytest.mark.parametrize(
    "vol_shape, points_shape, out_shape",
    [
        ((2, 3, 5, 7), (0, 3), (0, 2)),
        ((0, 3, 5, 7), (4, 3), (4, 0)),
        ((0, 0, 5, 7), (4, 3), (4, 0)),  # no channel: the empty extent is never read
        ((2, 3, 0, 7), (0, 4), (0, 2)),  # no point: likewise
    ],
)
def test_empty_shapes(vol_shape, points_shape, out_shape):
    out = grid_interp_cpu(torch.zeros(vol_shape), torch.zeros(points_shape))
    assert out.shape == out_shape
    assert out.dtype == torch.float32


def test_fused_multiply_add_would_round_differently():
    """blend(a, b, t) = float32(double(a) * (1 - t) + double(float32(b * t))):
    here the double product a * (1 - t) rounds down onto a float32 midpoint,
    which then rounds to even, while the exact a * (1 - t) + b * t of a fused
    multiply-add lies above the midpoint and rounds up."""
    a = float.fromhex("0x1.011d6ep+0")
    b = float.fromhex("0x1.737938p-46")
    t = float.fromhex("0x1.08a1f2p-8")
    weighted_b = float(np.float32(b) * np.float32(t))
    separate = np.float32(a * (1.0 - t) + weighted_b)
    fused = np.float32(float(Fraction(a) * Fraction(1.0 - t) + Fraction(weighted_b)))
    assert separate != fused

    vol = torch.tensor([a, b], dtype=torch.float32).reshape(1, 1, 1, 2)
    out = grid_interp_cpu(vol, at(t, 0.0, 0.0))
    assert out.item() == separate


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


GRID = torch.zeros(1, 2, 2, 2)
POINTS = torch.zeros(4, 3)
META = torch.device("meta")

# (vol, points, message): each row breaks the check it names and every later
# one, so the row also shows that the earlier check runs first.
CHECKS = [
    (torch.zeros(3, 2, 2, device=META).transpose(0, 2), torch.zeros(3, device=META), "vol must be a CPU tensor"),
    (torch.zeros(2, 2, 2, 3).transpose(0, 3), torch.zeros(3, device=META), "vol must be contiguous"),
    (torch.zeros(2, 2, 2), torch.zeros(3, device=META), "vol must be 4-dimension"),
    (torch.zeros(1, 1, 2, 2, 2), torch.zeros(3, device=META), "vol must be 4-dimension"),
    (GRID, torch.zeros(2, 3, 4, device=META).transpose(0, 2), "points must be a CPU tensor"),
    (GRID, torch.zeros(3, 4).t()[:, None], "points must be contiguous"),
    (GRID, torch.zeros(3), "points must be 2-dimension"),
    (GRID, torch.zeros(1, 4, 3), "points must be 2-dimension"),
    (torch.zeros(1, 0, 2, 2), torch.zeros(4, 2), "points must have at least 3 columns"),
    (GRID, torch.zeros(0, 2), "points must have at least 3 columns"),
    (torch.zeros(1, 0, 2, 2), POINTS, "vol must have a non-zero extent along x, y and z"),
    (torch.zeros(1, 2, 0, 2), POINTS, "vol must have a non-zero extent along x, y and z"),
    (torch.zeros(1, 2, 2, 0), POINTS, "vol must have a non-zero extent along x, y and z"),
]


@pytest.mark.parametrize("vol, points, message", CHECKS, ids=[row[2] for row in CHECKS])
def test_checks_and_their_order(vol, points, message):
    with pytest.raises(RuntimeError, match="^" + re.escape(message)):
        grid_interp_cpu(vol, points)


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {"vol": GRID, "points": POINTS}), ((GRID,), {"points": POINTS}), ((GRID,), {}), ((GRID, POINTS, POINTS), {})],
    ids=["keywords", "one keyword", "one argument", "three arguments"],
)
def test_only_two_positional_arguments(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        grid_interp_cpu(*args, **kwargs)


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


@pytest.mark.parametrize("peer", PEERS.values(), ids=PEERS.keys())
def test_agrees_with_peers_outside_the_band(vol, peer):
    points = scattered_points(vol, 3000, seed=6)
    points = points[((points < 0) & (points > -1)).any(dim=1).logical_not()]
    torch.testing.assert_close(grid_interp_cpu(vol, points), peer(vol, points), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("peer", PEERS.values(), ids=PEERS.keys())
@pytest.mark.parametrize("axis", AXES.values(), ids=AXES.keys())
def test_band_before_first_sample_extrapolates(vol, peer, axis):
    """In (-1, 0) the peers return the value at coordinate 0; grid_interp_cpu
    continues the line through coordinates 0 and 1, so the difference is
    coordinate * (value at 1 - value at 0)."""
    points = scattered_points(vol, 500, seed=7)
    points = points.clamp(min=0, max=2)  # inside along every axis
    band = torch.linspace(-0.95, -0.05, len(points))
    points[:, axis] = band
    at_zero, at_one = points.clone(), points.clone()
    at_zero[:, axis], at_one[:, axis] = 0.0, 1.0
    difference = grid_interp_cpu(vol, points) - peer(vol, points)
    expected = band[:, None] * (peer(vol, at_one) - peer(vol, at_zero))
    torch.testing.assert_close(difference, expected, rtol=0, atol=3e-6)
