"""mcubes_cuda: exact results on single cells, the no-surface result, argument
checks, independence from thread scheduling, and agreement with mcubes_cpu."""

import numpy as np
import pytest
import torch

import tessavox_emulated
import tessavox_module

from forms import EMULATED, device_forms
from volumes import cube, smooth_noise

F32 = np.float32
EPS = F32(1e-4)  # the device's snap tolerance, compared in single precision
LEVEL = 0.5


def run(form, vol, level):
    verts, faces = form.mcubes(form.place(vol), level)
    return verts.cpu(), faces.cpu()


def as_soup(verts, faces):
    """[T, 3, 3]: the corners of each triangle, in face order."""
    return verts[faces.long()]


def assert_same_floats(actual, expected):
    torch.testing.assert_close(actual, expected, rtol=0, atol=0, equal_nan=True)


# Corner k of the cell at the origin, as an index of a 2 x 2 x 2 volume [z][y][x].
CORNER = [(0, 0, 0), (0, 0, 1), (1, 0, 1), (1, 0, 0), (0, 1, 0), (0, 1, 1), (1, 1, 1), (1, 1, 0)]
NAN = float("nan")
JUST_BELOW = float(F32(LEVEL) - F32(5e-5))  # within 1e-4 of the level, not within 1e-5
JUST_ABOVE = float(F32(LEVEL) + F32(5e-5))

EXACT_CELLS = {
    "cube_index_1": (
        cube({CORNER[0]: 0.0}, 1.0),
        LEVEL,
        [(0.5, 0, 0), (0, 0.5, 0), (0, 0, 0.5)],
    ),
    "cube_index_254_reverses_winding": (
        cube({CORNER[0]: 1.0}, 0.0),
        LEVEL,
        [(0.5, 0, 0), (0, 0, 0.5), (0, 0.5, 0)],
    ),
    # A sample equal to the level is not below it: cube index 254, every
    # vertex on that sample.
    "corner_at_level_among_lower_samples": (
        cube({CORNER[0]: LEVEL}, 0.0),
        LEVEL,
        [(0, 0, 0), (0, 0, 0), (0, 0, 0)],
    ),
    # Edges 0, 8 and 3 all meet at corner 0: each vertex is that corner.
    "corner_within_1e-4_of_level_snaps": (
        cube({CORNER[0]: JUST_BELOW}, 1.0),
        LEVEL,
        [(0, 0, 0), (0, 0, 0), (0, 0, 0)],
    ),
    # Edges 0 and 8 end at corners 1 and 4; edge 3 starts at corner 3.
    "far_corners_within_1e-4_snap": (
        cube({CORNER[0]: 0.0}, JUST_ABOVE),
        LEVEL,
        [(1, 0, 0), (0, 1, 0), (0, 0, 1)],
    ),
    # Both ends of every edge are within 1e-4: the first corner wins, which is
    # corner 0 for edges 0 and 8 and corner 3 for edge 3.
    "both_corners_within_1e-4_first_wins": (
        cube({CORNER[0]: JUST_BELOW}, JUST_ABOVE),
        LEVEL,
        [(0, 0, 0), (0, 0, 0), (0, 0, 1)],
    ),
    # A difference of exactly 1e-4 (as a float) is not below the tolerance.
    "difference_equal_to_tolerance_interpolates": (
        cube({CORNER[0]: 0.0}, 1.0),
        float(EPS),
        [(EPS, 0, 0), (0, EPS, 0), (0, 0, F32(1) - (EPS - F32(1)) / F32(-1))],
    ),
    "difference_just_below_tolerance_snaps": (
        cube({CORNER[0]: 0.0}, 1.0),
        float(np.nextafter(EPS, F32(0))),
        [(0, 0, 0), (0, 0, 0), (0, 0, 0)],
    ),
    # NaN is not below the level; edge 0 runs from corner 0 to the NaN corner 1.
    "nan_corner_gives_nan_vertex": (
        cube({CORNER[0]: 0.0, CORNER[1]: NAN}, 1.0),
        LEVEL,
        [(NAN, NAN, NAN), (0, 0.5, 0), (0, 0, 0.5)],
    ),
    "nan_corner_next_to_a_snapping_corner": (
        cube({CORNER[0]: JUST_BELOW, CORNER[1]: NAN}, 1.0),
        LEVEL,
        [(0, 0, 0), (0, 0, 0), (0, 0, 0)],
    ),
}


@device_forms
@pytest.mark.parametrize("vol, level, vertices", EXACT_CELLS.values(), ids=EXACT_CELLS.keys())
def test_single_cell(form, vol, level, vertices):
    verts, faces = run(form, vol, level)
    assert verts.dtype == torch.float32 and faces.dtype == torch.int32
    assert_same_floats(verts, torch.tensor(np.array(vertices, dtype=F32)))
    assert faces.tolist() == [[0, 1, 2]]


def crossed_edge_midpoints(vol, level):
    """Midpoints of the cell's edges whose ends lie on different sides of the level."""
    points = []
    below = vol < level
    for a, b in [(0, 1), (1, 2), (2, 3), (3, 0), (4, 5), (5, 6), (6, 7), (7, 4), (0, 4), (1, 5), (2, 6), (3, 7)]:
        if below[CORNER[a]] != below[CORNER[b]]:
            points.append((np.array(CORNER[a]) + np.array(CORNER[b]))[::-1] / 2)
    return np.array(points)


@device_forms
def test_five_triangle_cell(form):
    vol = cube({CORNER[k]: 0.0 for k in [0, 2, 3, 4, 5]}, 1.0)  # cube index 61
    verts, faces = run(form, vol, LEVEL)
    assert faces.tolist() == [[3 * i, 3 * i + 1, 3 * i + 2] for i in range(5)]
    soup = verts.view(5, 3, 3)
    # Every corner is the midpoint of a crossed edge, and every crossed edge is used.
    crossed = torch.tensor(crossed_edge_midpoints(vol, LEVEL), dtype=torch.float32)
    assert ((soup.reshape(-1, 1, 3) == crossed).all(dim=2).sum(dim=1) == 1).all()
    assert len(torch.unique(soup.reshape(-1, 3), dim=0)) == len(crossed)
    assert_same_floats(soup, as_soup(*tessavox_module.mcubes_cpu(vol, LEVEL)))


NO_SURFACE = {
    "all_below": torch.full((4, 5, 6), -1.0),
    "all_above": torch.full((4, 5, 6), 2.0),
    "all_at_level": torch.full((4, 5, 6), LEVEL),
    "corner_at_level_among_higher_samples": cube({CORNER[0]: LEVEL}, 1.0),
    "extent_1_z": torch.rand(1, 5, 6),
    "extent_1_y": torch.rand(4, 1, 6),
    "extent_1_x": torch.rand(4, 5, 1),
    "extent_0_z": torch.rand(0, 5, 6),
    "extent_0_y": torch.rand(4, 0, 6),
    "extent_0_x": torch.rand(4, 5, 0),
}


@device_forms
@pytest.mark.parametrize("vol", NO_SURFACE.values(), ids=NO_SURFACE.keys())
def test_no_surface_gives_one_degenerate_triangle(form, vol):
    verts, faces = form.mcubes(form.place(vol), LEVEL)
    assert verts.device == faces.device == form.device
    assert verts.dtype == torch.float32 and faces.dtype == torch.int32
    assert verts.tolist() == [[0.0] * 3] * 3
    assert faces.tolist() == [[0, 0, 0]]


def random_volume(shape, seed):
    return torch.rand(shape, generator=torch.Generator().manual_seed(seed))


def plant_near_level(vol, level, seed):
    """Puts samples between 1e-5 and 1e-4 from the level on both sides, where
    the device snaps to the corner and mcubes_cpu interpolates."""
    g = torch.Generator().manual_seed(seed)
    flat = vol.view(-1)
    picks = torch.randperm(flat.numel(), generator=g)[: max(8, flat.numel() // 200)]
    offsets = (2e-5 + 7e-5 * torch.rand(len(picks), generator=g)) * torch.where(
        torch.arange(len(picks)) % 2 == 0, 1, -1
    )
    flat[picks] = level + offsets
    return vol


def plant_on_level(vol, level, seed):
    """Sets samples close to the level (where the surface passes) to exactly
    the level, which both forms count as not below it."""
    g = torch.Generator().manual_seed(seed)
    flat = vol.view(-1)
    near = torch.nonzero((flat - level).abs() < 0.1).flatten()
    flat[near[torch.randperm(len(near), generator=g)[: max(8, len(near) // 4)]]] = level
    return vol


def snapped_like_the_device(vol, level):
    """The volume on which mcubes_cpu, with its 1e-5 tolerance, snaps where the
    device does: each sample within 1e-4 of the level (in single precision) moves
    to within 1e-5 of it, on the same side, so that cube indices do not change."""
    level = F32(level)
    v = vol.numpy().copy()
    diff = np.abs(level - v)
    near = (diff < EPS) & (diff >= F32(1e-5))
    v[near & (v < level)] = level - F32(5e-6)
    v[near & (v > level)] = level + F32(5e-6)
    return torch.from_numpy(v)


# 20 x 18 x 17 is no multiple of the 8^3 blocks, and its 6120 positions make the
# scan run its multi-block path with a remainder. The volumes flagged True have
# samples planted between the two tolerances, so the two forms must differ.
VOLUMES = {
    "random": (lambda: random_volume((20, 18, 17), seed=1), False),
    "random_near_level": (lambda: plant_near_level(random_volume((20, 18, 17), seed=2), LEVEL, seed=3), True),
    "smooth": (lambda: smooth_noise((21, 17, 19), seed=4), False),
    "smooth_near_level": (lambda: plant_near_level(smooth_noise((21, 17, 19), seed=5), LEVEL, seed=6), True),
    "binary": (lambda: (random_volume((12, 11, 13), seed=7) < 0.5).float(), False),
    "random_on_level": (lambda: plant_on_level(random_volume((20, 18, 17), seed=10), LEVEL, seed=11), False),
    "smooth_on_level": (lambda: plant_on_level(smooth_noise((21, 17, 19), seed=12), LEVEL, seed=13), False),
}


@device_forms
@pytest.mark.parametrize("make_volume, planted", VOLUMES.values(), ids=VOLUMES.keys())
def test_same_triangles_as_mcubes_cpu(form, make_volume, planted):
    vol = make_volume()
    verts, faces = run(form, vol, LEVEL)
    count = len(faces)
    assert count > 50
    assert faces.tolist() == [[3 * i, 3 * i + 1, 3 * i + 2] for i in range(count)]
    device_soup = verts.view(count, 3, 3)

    # Both walk the cells in the same order with the same tables and interpolate
    # each edge from the same corner; only the snap tolerance differs, so moving
    # the samples that the device snaps into mcubes_cpu's tolerance must give
    # the device's triangles bit for bit.
    cpu_snapped = as_soup(*tessavox_module.mcubes_cpu(snapped_like_the_device(vol, LEVEL), LEVEL))
    assert_same_floats(device_soup, cpu_snapped)
    # On the volume itself the two differ only at vertices the device snapped
    # onto a sample.
    cpu_soup = as_soup(*tessavox_module.mcubes_cpu(vol, LEVEL))
    assert cpu_soup.shape == device_soup.shape
    differs = (cpu_soup != device_soup).any(dim=2)
    if planted:
        assert differs.any()
    snapped = device_soup[differs]
    assert torch.equal(snapped, snapped.round())


@device_forms
def test_repeated_calls_give_identical_results(form):
    vol = smooth_noise((21, 17, 19), seed=8)
    first, second = run(form, vol, LEVEL), run(form, vol, LEVEL)
    assert torch.equal(first[0], second[0]) and torch.equal(first[1], second[1])


THREAD_ORDERS = [("forward", 0), ("backward", 0), ("shuffle", 1), ("shuffle", 2)]


@pytest.fixture
def thread_order():
    yield tessavox_emulated.set_thread_order
    tessavox_emulated.set_thread_order("forward", 0)


@pytest.mark.parametrize("order, seed", THREAD_ORDERS, ids=[f"{o}, seed {s}" for o, s in THREAD_ORDERS])
def test_result_does_not_depend_on_thread_order(thread_order, order, seed):
    vol = random_volume((20, 18, 17), seed=9)
    thread_order("forward", 0)
    expected = run(EMULATED, vol, LEVEL)
    thread_order(order, seed)
    actual = run(EMULATED, vol, LEVEL)
    assert torch.equal(actual[0], expected[0]) and torch.equal(actual[1], expected[1])


def available_memory_bytes():
    with open("/proc/meminfo") as f:
        info = dict(line.split(":", 1) for line in f)
    return int(info["MemAvailable"].split()[0]) * 1024


# cellTriangles holds 45 floats per sample, and a 32-bit accessor at most
# 2^31 - 1 elements.
LARGEST_VOLUME = (2**31 - 1) // 45


@device_forms
def test_volume_beyond_32_bit_accessors_raises(form):
    samples = LARGEST_VOLUME + 1
    needed = (188 + 4) * samples  # the intermediates and the volume
    if form.device.type == "cuda":
        if torch.cuda.mem_get_info()[0] < needed * 1.1:
            pytest.skip("not enough free device memory")
    elif available_memory_bytes() < needed * 1.3:
        pytest.skip("not enough free memory")
    vol = form.place(torch.ones(1, 1, samples))  # along x, which the launch grid never limits
    with pytest.raises(RuntimeError, match="numel needs to be smaller than int32_t max"):
        form.mcubes(vol, LEVEL)


@pytest.mark.parametrize(
    "vol",
    [torch.rand(2, 2, 2), torch.rand(4, 4, dtype=torch.float64).t()],
    ids=["cpu_volume", "non_contiguous_2d_cpu_volume"],
)
def test_cuda_module_refuses_cpu_volume_first(vol):
    with pytest.raises(RuntimeError) as err:
        tessavox_module.mcubes_cuda(vol, LEVEL)
    assert str(err.value).startswith("vol must be a CUDA tensor")


BAD_VOLUMES = {
    "not_contiguous": (lambda: torch.rand(3, 4, 5).transpose(0, 2), "vol must be contiguous"),
    "float64": (lambda: torch.rand(2, 2, 2, dtype=torch.float64), "vol must be a float tensor"),
    "int32": (lambda: torch.ones(2, 2, 2, dtype=torch.int32), "vol must be a float tensor"),
    "four_dimensions": (lambda: torch.rand(2, 2, 2, 2), "vol must be 3-dimension"),
    "two_dimensions": (lambda: torch.rand(2, 2), "vol must be 3-dimension"),
    "contiguity_before_type": (lambda: torch.rand(4, 3, dtype=torch.float64).t(), "vol must be contiguous"),
    "type_before_dimensions": (lambda: torch.rand(4, 3, dtype=torch.float64), "vol must be a float tensor"),
}


@device_forms
@pytest.mark.parametrize("make_volume, message", BAD_VOLUMES.values(), ids=BAD_VOLUMES.keys())
def test_bad_volume_is_refused(form, make_volume, message):
    with pytest.raises(RuntimeError) as err:
        form.mcubes(form.place(make_volume()), LEVEL)
    assert str(err.value).startswith(message)


@device_forms
def test_volume_off_the_device_is_refused(form):
    other = "cpu" if form.device.type == "cuda" else "meta"
    with pytest.raises(RuntimeError) as err:
        form.mcubes(torch.empty(2, 2, 2, device=other), LEVEL)
    assert str(err.value).startswith("vol must be a CUDA tensor")
