"""mcubes_cpu: exact results on small volumes, argument checks, and agreement
with scikit-image on larger ones."""

import collections

import numpy as np
import pytest
import torch
import trimesh
from scipy.spatial import cKDTree
from skimage import measure

import tessavox_module as tm

from references import mcubes_reference
from volumes import cube, gyroid, smooth_noise, sphere

F32 = np.float32
# x = 1/3 interpolated from x = 0 towards x = 1, and from x = 1 towards x = 0.
A = 0.3333333432674408
B = 0.3333333134651184


def ramp_along_x():
    vol = torch.zeros(3, 2, 2)
    vol[:, :, 1] = 3.0
    return vol


EXACT_CASES = {
    "corner_0_below": (
        cube({(0, 0, 0): 0.0}, 1.0),
        0.5,
        [(0.5, 0, 0), (0, 0.5, 0), (0, 0, 0.5)],
        [(0, 1, 2)],
    ),
    "corner_3_below": (
        cube({(1, 0, 0): 0.0}, 1.0),
        0.5,
        [(0, 0, 0.5), (0, 0.5, 1), (0.5, 0, 1)],
        [(0, 1, 2)],
    ),
    "all_but_corner_0_below_reverses_winding": (
        cube({(0, 0, 0): 1.0}, 0.0),
        0.5,
        [(0.5, 0, 0), (0, 0, 0.5), (0, 0.5, 0)],
        [(0, 1, 2)],
    ),
    # Two stacked cells share the x edge at z = 1 but interpolate it from
    # opposite ends, so its crossing points differ in the last bit and stay apart.
    "shared_edge_from_opposite_ends_is_not_welded": (
        ramp_along_x(),
        1.0,
        [(A, 0, 0), (A, 1, 0), (B, 0, 1), (B, 1, 1), (A, 0, 1), (A, 1, 1), (B, 0, 2), (B, 1, 2)],
        [(0, 1, 2), (1, 3, 2), (4, 5, 6), (5, 7, 6)],
    ),
    # Each vertex within 1e-5 of the iso-level snaps to its corner: the triangle
    # collapses onto one welded vertex and is kept.
    "iso_within_tolerance_of_first_corner": (
        cube({(0, 0, 0): 0.0}, 1.0),
        0.000005,
        [(0, 0, 0)],
        [(0, 0, 0)],
    ),
    "iso_at_float_nearest_1e-5_still_snaps": (
        cube({(0, 0, 0): 0.0}, 1.0),
        float(F32(0.00001)),
        [(0, 0, 0)],
        [(0, 0, 0)],
    ),
    # Edge 3 runs from z = 1 down to z = 0, so its vertex is 1 - mu(from z = 1).
    "iso_just_beyond_tolerance_interpolates": (
        cube({(0, 0, 0): 0.0}, 1.0),
        0.0000101,
        [(F32(0.0000101), 0, 0), (0, F32(0.0000101), 0), (0, 0, F32(1) - (F32(0.0000101) - F32(1)) / F32(-1))],
        [(0, 1, 2)],
    ),
    "second_corner_within_tolerance_snaps_to_it": (
        cube({(0, 0, 0): 0.0}, 0.500004),
        0.5,
        [(1, 0, 0), (0, 1, 0), (0, 0, 1)],
        [(0, 1, 2)],
    ),
    # Edges 0 and 8 start at corner 0 and snap to it; edge 3 starts at corner 3.
    "both_corners_within_tolerance_first_wins": (
        cube({(0, 0, 0): 0.499996}, 0.500004),
        0.5,
        [(0, 0, 0), (0, 0, 1)],
        [(0, 0, 1)],
    ),
    # A sample equal to the iso-level is not below it: the surface passes
    # through that sample and the cells around it weld the point.
    "surface_through_samples_welds_them": (
        torch.tensor([[[0.0, 1.0, 2.0]] * 2] * 2),
        1.0,
        [(1, 0, 0), (1, 1, 0), (1, 0, 1), (1, 1, 1)],
        [(0, 1, 2), (1, 3, 2)],
    ),
}


@pytest.mark.parametrize("vol, level, vertices, faces", EXACT_CASES.values(), ids=EXACT_CASES.keys())
def test_exact_mesh(vol, level, vertices, faces):
    out = tm.mcubes_cpu(vol, level)
    assert isinstance(out, list) and len(out) == 2
    verts, tris = out
    assert verts.dtype == torch.float32 and tris.dtype == torch.int32
    assert verts.tolist() == [list(map(float, map(F32, v))) for v in vertices]
    assert tris.tolist() == [list(f) for f in faces]


NO_SURFACE = {
    "no_cells_z": torch.rand(1, 5, 5),
    "no_cells_y": torch.rand(5, 1, 5),
    "no_cells_x": torch.rand(5, 5, 1),
    "empty": torch.rand(0, 3, 3),
    "all_below": torch.full((4, 4, 4), -1.0),
    "all_above": torch.full((4, 4, 4), 2.0),
    "all_at_level": torch.full((4, 4, 4), 0.5),
}


@pytest.mark.parametrize("vol", NO_SURFACE.values(), ids=NO_SURFACE.keys())
def test_no_surface_gives_empty_mesh(vol):
    verts, tris = tm.mcubes_cpu(vol, 0.5)
    assert verts.shape == (0, 3) and verts.dtype == torch.float32
    assert tris.shape == (0, 3) and tris.dtype == torch.int32


def test_int_level_is_read_as_float():
    vol = cube({(0, 0, 0): -1.0}, 1.0)
    assert tm.mcubes_cpu(vol, 0)[0].tolist() == [[0.5, 0, 0], [0, 0.5, 0], [0, 0, 0.5]]


def test_non_finite_samples_give_a_result():
    vol = cube({(0, 0, 0): 0.0, (0, 0, 1): float("nan"), (0, 1, 0): float("inf")}, 1.0)
    verts, tris = tm.mcubes_cpu(vol, 0.5)
    # Edge 0 runs from the sample below the level to the NaN one: NaN vertex.
    # Edge 8 runs to +inf: mu = 0.5 / inf = 0 puts the vertex on the first corner.
    assert tris.tolist() == [[0, 1, 2]]
    assert torch.isnan(verts[0]).all()
    assert verts[1:].tolist() == [[0, 0, 0], [0, 0, 0.5]]


def test_nan_vertices_are_never_welded():
    vol = torch.ones(2, 2, 3)
    vol[0, 0, 1] = 0.0
    vol[0, 0, 0] = vol[0, 0, 2] = float("nan")
    verts, tris = tm.mcubes_cpu(vol, 0.5)
    nan_rows = torch.isnan(verts).any(dim=1).nonzero().flatten()
    # One NaN point per triangle, each its own vertex; the four others weld into two.
    assert len(tris) == 2 and len(verts) == 4 and len(nan_rows) == 2
    assert sorted((tris[:, :, None] == nan_rows).sum(dim=(0, 1)).tolist()) == [1, 1]


BAD_ARGUMENTS = {
    "not_on_cpu": (torch.empty(2, 2, 2, device="meta"), "vol must be a CPU tensor"),
    "not_contiguous": (torch.rand(3, 4, 5).transpose(0, 2), "vol must be contiguous"),
    "four_dimensions": (torch.rand(2, 2, 2, 2), "vol must be 3-dimension"),
    "two_dimensions": (torch.rand(2, 2), "vol must be 3-dimension"),
    "checks_run_in_order": (torch.empty(2, 3, 4, 5, device="meta").transpose(0, 1), "vol must be a CPU tensor"),
    "contiguity_before_dimensions": (torch.rand(3, 4).t(), "vol must be contiguous"),
    "float64_refused_by_typed_access": (torch.rand(2, 2, 2, dtype=torch.float64), "expected scalar type Float"),
    "int_refused_by_typed_access": (torch.ones(2, 2, 2, dtype=torch.int32), "expected scalar type Float"),
}


@pytest.mark.parametrize("vol, message", BAD_ARGUMENTS.values(), ids=BAD_ARGUMENTS.keys())
def test_bad_volume_is_refused(vol, message):
    with pytest.raises(RuntimeError) as err:
        tm.mcubes_cpu(vol, 0.5)
    assert str(err.value).startswith(message) or message in str(err.value)
    if "must" in message:
        assert str(err.value).startswith(message)


@pytest.mark.parametrize(
    "call",
    [
        lambda: tm.mcubes_cpu(vol=torch.rand(2, 2, 2), threshold=0.5),
        lambda: tm.mcubes_cpu(torch.rand(2, 2, 2), threshold=0.5),
        lambda: tm.mcubes_cpu(torch.rand(2, 2, 2)),
        lambda: tm.mcubes_cpu(torch.rand(2, 2, 2), 0.5, 0.5),
        lambda: tm.mcubes_cpu(np.ones((2, 2, 2), F32), 0.5),
        lambda: tm.mcubes_cpu(torch.rand(2, 2, 2), "0.5"),
    ],
    ids=["keywords", "keyword_level", "missing_level", "extra_argument", "numpy_volume", "string_level"],
)
def test_bad_calls_raise_type_error(call):
    with pytest.raises(TypeError, match="mcubes_cpu"):
        call()


def test_docstrings_describe_the_functions():
    assert tm.mcubes_cpu.__doc__.rstrip().endswith("Marching cubes (CPU)")
    assert tm.grid_interp_cpu.__doc__.rstrip().endswith("Grid interpolation (CPU)")
    assert tm.mcubes_cuda.__doc__.rstrip().endswith("Marching cubes (CUDA)")
    assert tm.grid_interp_cuda.__doc__.rstrip().endswith("Grid interpolation (CUDA)")
    assert tm.__doc__ is None


# --- agreement with scikit-image --------------------------------------------


def soup(verts, tris):
    return verts.numpy().astype(np.float64)[tris.numpy()]


def by_cell(triangles):
    """Triangles grouped by the cell that holds their centroid."""
    cells = collections.defaultdict(list)
    for tri in triangles:
        cells[tuple(np.floor(tri.mean(axis=0)).astype(int))].append(tri)
    return cells


def vector_area(triangles):
    return 0.5 * np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0]).sum(axis=0)


def same_points(a, b, atol):
    a = np.unique(np.round(a.reshape(-1, 3), 4), axis=0)
    b = np.unique(np.round(b.reshape(-1, 3), 4), axis=0)
    return a.shape == b.shape and np.allclose(a, b, rtol=0, atol=atol)


@pytest.mark.parametrize(
    "make_volume",
    [
        lambda: torch.rand(12, 13, 14, generator=torch.Generator().manual_seed(1), dtype=torch.float64),
        lambda: smooth_noise((24, 27, 29), seed=2),
    ],
    ids=["random", "smooth"],
)
def test_same_triangles_as_scikit_image_lorensen(make_volume):
    vol = make_volume().to(torch.float32)
    level = float(vol.median())
    # Keep samples away from the level: we snap vertices within 1e-5 of it to
    # their corner and scikit-image does not.
    near = (vol - level).abs() < 1e-3
    vol[near] += 2e-3
    ours = soup(*tm.mcubes_cpu(vol, level))

    # scikit-image sets a corner's bit when it is above the level, we when it
    # is below; the classic table is not symmetric under that complement for
    # the ambiguous cases, so give it the negated field to pick the same rows.
    # It reports (axis 0, axis 1, axis 2) = (z, y, x) and interpolates in its
    # own arithmetic, so positions agree to rounding only.
    sk_verts, sk_faces, _, _ = measure.marching_cubes(-vol.numpy(), -level, method="lorensen")
    theirs = sk_verts[:, ::-1].astype(np.float64)[sk_faces]

    assert len(ours) == len(theirs) > 100
    ours_by_cell, theirs_by_cell = by_cell(ours), by_cell(theirs)
    assert ours_by_cell.keys() == theirs_by_cell.keys()
    for cell, tris in ours_by_cell.items():
        tris, others = np.array(tris), np.array(theirs_by_cell[cell])
        # Some cases are fanned from another vertex of the same polygon in
        # scikit-image's table, so compare what a triangulation cannot change:
        # the crossing points and the polygon's vector area. (scikit-image winds
        # its faces the other way round; listing axes as (z, y, x) mirrors them back.)
        assert len(tris) == len(others), cell
        assert same_points(tris, others, atol=1e-5), cell
        np.testing.assert_allclose(vector_area(tris), vector_area(others), rtol=0, atol=1e-5)


@pytest.mark.parametrize("n", [40, 56, 72], ids=lambda n: f"{n}^3")
def test_large_meshes_have_scikit_image_points(n):
    # Vertex and face arrays of 1 to 13 MiB: they grow across the size
    # at which they become mappings of their own, and are shrunk when handed
    # over. Every point of our soup must be one of scikit-image's crossing
    # points and the other way round, with as many triangles.
    vol = torch.rand(n, n, n, generator=torch.Generator().manual_seed(n))
    level = 0.5
    vol[(vol - level).abs() < 1e-3] += 2e-3
    verts, tris = tm.mcubes_cpu(vol, level)
    assert tris.min() >= 0 and tris.max() == len(verts) - 1
    sk_verts, sk_faces, _, _ = measure.marching_cubes(-vol.numpy(), -level, method="lorensen")
    sk_verts = sk_verts[:, ::-1]
    assert len(tris) == len(sk_faces)
    ours = soup(verts, tris).reshape(-1, 3)
    assert cKDTree(sk_verts).query(ours)[0].max() < 1e-5
    assert cKDTree(ours).query(sk_verts)[0].max() < 1e-5


# --- mesh sanity on real shapes -----------------------------------------------


@pytest.mark.parametrize("vol", [sphere(40, radius=15.3), gyroid(33, periods=2)], ids=["sphere", "gyroid"])
def test_indices_in_range_and_every_vertex_used(vol):
    verts, tris = tm.mcubes_cpu(vol, 0.0)
    assert tris.min() >= 0 and tris.max() == len(verts) - 1
    assert torch.unique(tris).numel() == len(verts)


def test_sphere_is_closed_with_outward_winding():
    radius = 15.3
    verts, tris = tm.mcubes_cpu(sphere(40, radius=radius), 0.0)
    # Crossing points of one x or z edge computed from its two ends may differ
    # in the last bit and stay separate vertices; merge those for the topology.
    mesh = trimesh.Trimesh(verts.numpy(), tris.numpy(), process=False)
    assert not np.allclose(mesh.vertices[mesh.faces].std(axis=1), 0)
    mesh.merge_vertices(digits_vertex=4)
    assert mesh.is_watertight and mesh.is_winding_consistent
    assert mesh.volume > 0
    assert mesh.volume == pytest.approx(4 / 3 * np.pi * radius**3, rel=0.01)
    centres = mesh.triangles_center - (40 - 1) / 2
    assert (np.einsum("ij,ij->i", mesh.face_normals, centres) > 0).mean() > 0.99


# --- bit-for-bit against a plain-Python reference ----------------------------


def quantised_volume(seed):
    # Few distinct values: many samples sit exactly on the level or within the
    # snapping tolerance of it, so many crossing points weld.
    g = torch.Generator().manual_seed(seed)
    levels = torch.tensor([0.0, 1.0, 1.000004, 2.0, 3.0])
    return levels[torch.randint(0, 5, (7, 8, 9), generator=g)]


def with_nan_samples(vol, fraction, seed):
    g = torch.Generator().manual_seed(seed)
    return vol.masked_fill(torch.rand(vol.shape, generator=g) < fraction, float("nan"))


@pytest.mark.parametrize(
    "vol, level",
    [
        (quantised_volume(3), 1.0),
        (quantised_volume(4), 2.0),
        (torch.rand(9, 8, 7, generator=torch.Generator().manual_seed(5)), 0.5),
        (smooth_noise((10, 13, 15), seed=6), 0.5),
        (with_nan_samples(torch.rand(9, 8, 7, generator=torch.Generator().manual_seed(7)), 0.3, seed=8), 0.5),
    ],
    ids=["quantised_on_level", "quantised_between", "random", "smooth", "30_percent_nan"],
)
def test_matches_reference_bit_for_bit(vol, level):
    expected_verts, expected_faces = mcubes_reference.mcubes(vol.numpy(), level)
    verts, faces = tm.mcubes_cpu(vol, level)
    assert len(faces) > 50
    np.testing.assert_array_equal(verts.numpy(), expected_verts)
    np.testing.assert_array_equal(faces.numpy(), expected_faces)


# --- welding: the cases that welding by grid position could get wrong --------


def random_choice(shape, values, seed):
    g = torch.Generator().manual_seed(seed)
    values = torch.tensor(values, dtype=torch.float32)
    return values[torch.randint(0, len(values), shape, generator=g)]


def with_non_finite(vol, seed):
    g = torch.Generator().manual_seed(seed)
    flat = vol.clone().view(-1)
    for value in (float("nan"), float("inf"), -float("inf")):
        flat[torch.randint(0, flat.numel(), (flat.numel() // 12 + 1,), generator=g)] = value
    return flat.view(vol.shape)


def nan_payloads(shape, seed):
    """Random samples, a fifth of them NaNs with random payloads and signs."""
    g = torch.Generator().manual_seed(seed)
    vol = torch.rand(shape, generator=g)
    payload = torch.randint(1, 1 << 22, shape, generator=g, dtype=torch.int32) | 0x7F800000
    sign = torch.where(torch.rand(shape, generator=g) < 0.5, 0, -(2**31)).to(torch.int32)
    nan = (payload | sign).view(torch.float32)
    return torch.where(torch.rand(shape, generator=g) < 0.2, nan, vol)


def long_volume(axis, length, level, seed):
    """Two samples across, `length` along one axis, crossings only in the last
    40 samples: far from the origin, x + mu rounds onto a sample for mu near 0
    or 1 although mu lies outside the snapping tolerance."""
    vol = torch.zeros(length, 2, 2)
    vol[-40:] = random_choice((40, 2, 2), [0.0, 1.0, level], seed)
    return vol.movedim(0, 2 - axis).contiguous()


WELDING_CASES = {
    # x and z edges interpolated from either end: equal points weld across the two.
    "directions_agree": (random_choice((6, 7, 8), [0.0, 1.0], 1), 0.5),
    "directions_differ": (random_choice((6, 7, 8), [0.0, 3.0], 2), 1.0),
    # Points on samples, reached by snapping from every edge around them.
    "snapped_onto_samples": (random_choice((6, 7, 8), [0.0, 0.999996, 1.0, 1.000004, 3.0], 3), 1.0),
    "non_finite_samples": (with_non_finite(torch.rand(6, 7, 8, generator=torch.Generator().manual_seed(4)), 5), 0.5),
    "nan_payloads": (nan_payloads((6, 7, 8), 6), 0.5),
    "overflowing_differences": ((torch.rand(6, 7, 8, generator=torch.Generator().manual_seed(7)) * 2 - 1) * 3e38, 2e38),
    # Rows of samples across 64-bit word boundaries.
    "rows_of_63": (random_choice((3, 4, 63), [0.0, 1.0, 3.0], 8), 1.0),
    "rows_of_64": (random_choice((3, 4, 64), [0.0, 1.0, 3.0], 9), 1.0),
    "rows_of_65": (random_choice((3, 4, 65), [0.0, 1.0, 3.0], 10), 1.0),
    "rows_of_129": (random_choice((2, 3, 129), [0.0, 1.0, 3.0], 11), 1.0),
    # Far along an axis x + mu rounds onto a sample.
    **{
        f"long_{name}_level_{level}": (long_volume(axis, 70_000, level, 12 + axis), level)
        for name, axis in (("x", 0), ("y", 1), ("z", 2))
        for level in (0.0005, 0.9995)
    },
}


def assert_same_mesh_as_reference(vol, level):
    expected_verts, expected_faces = mcubes_reference.mcubes(vol.numpy(), level)
    verts, faces = tm.mcubes_cpu(vol, level)
    # Bit patterns, so that NaN payloads count too.
    np.testing.assert_array_equal(verts.numpy().view(np.int32), expected_verts.view(np.int32))
    np.testing.assert_array_equal(faces.numpy(), expected_faces)
    return verts, faces


@pytest.mark.parametrize("vol, level", WELDING_CASES.values(), ids=WELDING_CASES.keys())
def test_welding_matches_reference(vol, level):
    _, faces = assert_same_mesh_as_reference(vol, level)
    assert len(faces) > 0


@pytest.mark.parametrize(
    "shape",
    [(nz, ny, nx) for nz in (1, 2, 3) for ny in (1, 2, 3) for nx in (1, 2, 3)],
    ids=lambda s: "x".join(map(str, s)),
)
def test_thin_volumes_match_reference(shape):
    assert_same_mesh_as_reference(random_choice(shape, [0.0, 1.0, 3.0], sum(shape)), 1.0)


def test_rounding_onto_samples_is_exercised():
    # The long volumes above are only telling if crossing points land on
    # samples by rounding alone, with no sample near enough the level to snap.
    vol = long_volume(0, 70_000, 0.0005, 12)
    vol[vol == np.float32(0.0005)] = 1.0
    verts, _ = assert_same_mesh_as_reference(vol, 0.0005)
    assert (verts == verts.round()).all(dim=1).any()


@pytest.mark.parametrize("axis", [0, 2], ids=["x", "z"])
def test_axis_beyond_exact_float_positions(axis):
    # Past 2^24 neighbouring positions round to the same float: points are
    # welded by their values alone.
    vol = long_volume(axis, (1 << 24) + 2, 0.5, 20 + axis)
    assert_same_mesh_as_reference(vol, 0.5)
