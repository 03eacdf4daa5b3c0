"""tessavox.marching_cubes: the indexed mesh of the library, on the CPU, the
emulated device and a real CUDA device when there is one."""

import itertools
import math
import threading

import numpy as np
import pytest
import skimage.measure
import torch
import trimesh

import tessavox
import tessavox._C
import tessavox_emulated
import tessavox_module
from tessavox.surface import extract_surface

from forms import CPU, HOST_FORMS, device_forms, every_form, over
from layouts import aligned_only, offset_buffer, offset_tensor
from references.merge_reference import merged_by_positions
from volumes import closed_noise, gyroid, rough_noise, smooth_noise, sphere, torus


def run(form, volume, level=0.0, **options):
    """tessavox.marching_cubes on `form`'s native functions, with the volume
    placed where they read it."""
    defaults = dict(spacing=(1, 1, 1), origin=(0, 0, 0), inside="below", normals=False, allow_degenerate=True)
    defaults.update(options)
    defaults.setdefault("progress", None)
    return extract_surface(form.native, form.place(volume), level, **defaults)


def assert_same(a, b):
    for x, y in zip(a, b, strict=True):
        assert x.dtype == y.dtype and x.shape == y.shape
        np.testing.assert_array_equal(x.detach().cpu().numpy(), y.detach().cpu().numpy())


VOLUMES = {
    "sphere": lambda: sphere(24),
    "torus_float64": lambda: torus(20).double(),
    "gyroid_open": lambda: gyroid(17),
    "noise": lambda: closed_noise(12, 0),
    "samples_at_level": lambda: closed_noise(10, 1, values=[-1.0, 0.0, 1.0]),
    "nan_and_inf": lambda: closed_noise(9, 2).index_put_(
        (torch.tensor([3, 4, 5]), torch.tensor([4, 4, 2]), torch.tensor([4, 2, 6])),
        torch.tensor([math.nan, -math.inf, math.inf]),
    ),
    "anisotropic": lambda: sphere(30)[:, 3:27, 5:25].contiguous(),
    # Nearly every edge crossed, next to NaN, infinite and zero samples: the
    # CPU takes a word's normals four at a time, each group mixing ordinary
    # gradients with ones that need the careful path.
    "rough": lambda: rough_noise((7, 8, 70), 3),
}


@device_forms
@pytest.mark.parametrize("inside", ["below", "above"])
@pytest.mark.parametrize("name", VOLUMES)
def test_device_matches_cpu_bit_for_bit(form, name, inside):
    volume = VOLUMES[name]()
    cpu = run(CPU, volume, inside=inside, normals=True)
    device = run(form, volume, inside=inside, normals=True)
    assert len(cpu[1]) > 0
    assert_same(cpu, device)


# Rows of about a machine word of samples and of several: the CPU packs each
# row's sides of the level into 64-bit words, the device walks the row.
WIDE_ROWS = {
    "rough": lambda nx: rough_noise((6, 7, nx), nx),
    "rough_float64": lambda nx: rough_noise((5, 6, nx), nx + 1, torch.float64),
    # Long stretches of no crossing: whole words without one.
    "ball": lambda nx: sphere((9, 10, nx), radius=0.4 * nx, center=(nx / 2, 4.5, 4.0)),
}


@device_forms
@pytest.mark.parametrize("flip, masked", [(False, False), (True, True)], ids=["plain", "flipped_masked"])
@pytest.mark.parametrize("nx", [63, 64, 65, 129, 200])
@pytest.mark.parametrize("name", WIDE_ROWS)
def test_device_matches_cpu_on_rows_of_words(form, name, nx, flip, masked):
    volume = WIDE_ROWS[name](nx)
    g = torch.Generator().manual_seed(nx)
    mask = (torch.rand(volume.shape, generator=g) < 0.7).to(torch.uint8) if masked else None
    cpu = CPU.native.marching_cubes(volume, 0.0, flip, True, mask)
    device = form.native.marching_cubes(form.place(volume), 0.0, flip, True, None if mask is None else form.place(mask))
    assert len(cpu[1]) > 0
    assert_same(cpu, device)


CLOSED = {
    "sphere": (lambda n: sphere(n), "below", 0.0),
    "sphere_level": (lambda n: sphere(n), "below", 0.75),
    "torus": (lambda n: torus(n), "below", 0.0),
    "density": (lambda n: -sphere(n), "above", -0.5),
    "ct_like": (lambda n: (1000 * (sphere(n) < 0)).to(torch.int16), "above", 500),
    "noise": (lambda n: closed_noise(n, n), "below", 0.0),
    "noise_at_level": (lambda n: closed_noise(n, n + 1, values=[-2.0, 0.0, 1.0]), "below", 0.0),
}


@every_form
@pytest.mark.parametrize("n", [8, 17, 33], ids=lambda n: f"{n}^3")
@pytest.mark.parametrize("name", CLOSED)
def test_closed_surfaces_are_watertight_and_point_outwards(form, name, n):
    make, inside, level = CLOSED[name]
    vertices, faces = run(form, make(n), level, inside=inside)
    mesh = trimesh.Trimesh(vertices.cpu().numpy(), faces.cpu().numpy(), process=False)
    assert len(faces) > 0
    assert mesh.is_watertight
    assert mesh.is_winding_consistent
    assert mesh.volume > 0


@pytest.mark.parametrize("n", [16, 48], ids=lambda n: f"{n}^3")
def test_sphere_volume_and_normals(n):
    radius = n / 3
    vertices, faces, normals = tessavox.marching_cubes(sphere(n, radius=radius), normals=True)
    mesh = trimesh.Trimesh(vertices.numpy(), faces.numpy(), process=False)
    assert mesh.volume == pytest.approx(4 / 3 * math.pi * radius**3, rel=0.03)
    radial = vertices - (n - 1) / 2
    radial = radial / radial.norm(dim=1, keepdim=True)
    assert (normals * radial).sum(dim=1).min() > 0.99


@pytest.mark.parametrize("n", [16, 33], ids=lambda n: f"{n}^3")
@pytest.mark.parametrize("make", [sphere, gyroid, torus], ids=["sphere", "gyroid", "torus"])
def test_same_triangles_as_the_exact_module_away_from_its_snapping(make, n):
    volume = make(n) + 0.125
    # mcubes_cpu snaps values within 1e-5 of the level onto the sample.
    assert (volume.abs() > 1e-4).all()
    vertices, faces = tessavox.marching_cubes(volume)
    exact_vertices, exact_faces = tessavox_module.mcubes_cpu(volume, 0.0)
    ours = vertices[faces]
    exact = exact_vertices[exact_faces.long()]
    assert ours.shape == exact.shape
    # Interpolated from the other end of an edge, a position may differ in
    # the last bits.
    torch.testing.assert_close(ours, exact, rtol=0, atol=4e-6)


@pytest.mark.parametrize("level", [0.0, 0.3], ids=lambda level: f"level {level}")
@pytest.mark.parametrize("make", [sphere, gyroid, torus], ids=["sphere", "gyroid", "torus"])
def test_counts_match_scikit_image_lorensen(make, level):
    volume = make(25)
    vertices, faces = tessavox.marching_cubes(volume, level)
    # scikit-image marks the corners above the level; negating the volume
    # gives it the same cases as ours.
    sk_vertices, sk_faces = skimage.measure.marching_cubes(-volume.numpy(), -level, method="lorensen")[:2]
    assert (len(vertices), len(faces)) == (len(sk_vertices), len(sk_faces))
    # Its vertices are (z, y, x): the same points in another order.
    np.testing.assert_allclose(
        np.sort(vertices.numpy(), axis=0), np.sort(sk_vertices[:, ::-1], axis=0), rtol=0, atol=1e-5
    )


def test_vertices_come_in_the_documented_order():
    vertices, faces = tessavox.marching_cubes(gyroid(19).double() + 0.125)
    # On an edge, exactly one coordinate is fractional: it names the axis.
    fractional = vertices != vertices.floor()
    assert (fractional.sum(dim=1) == 1).all()
    axis = fractional.long().argmax(dim=1)
    lower = vertices.floor().long()
    key = ((lower[:, 2] * 19 + lower[:, 1]) * 3 + axis) * 19 + lower[:, 0]
    assert (key.diff() > 0).all()
    # Triangles follow their cells, whose lowest corners are their corners' minimum.
    cell = vertices[faces].floor().long().amin(dim=1)
    cell_key = (cell[:, 2] * 19 + cell[:, 1]) * 19 + cell[:, 0]
    assert (cell_key.diff() >= 0).all()


def test_output_does_not_depend_on_the_thread_count():
    volume = closed_noise(40, 3)
    threads = torch.get_num_threads()
    try:
        results = []
        for n in (1, 2, 3):
            torch.set_num_threads(n)
            results.append(tessavox.marching_cubes(volume, normals=True))
            results.append(tessavox.marching_cubes(volume, progress=lambda done, total: None))
    finally:
        torch.set_num_threads(threads)
    for other in results[1:]:
        assert_same(results[0][:2], other[:2])


@every_form
def test_spacing_and_origin_place_vertices_in_world_units(form):
    volume = sphere(20)[:, :, 2:18].contiguous()
    index_vertices, faces = run(form, volume)
    vertices, world_faces = run(form, volume, spacing=(0.5, 2, 3), origin=(-1, 10, 100))
    assert torch.equal(world_faces, faces)
    expected = index_vertices * torch.tensor([0.5, 2, 3], device=index_vertices.device) + torch.tensor(
        [-1.0, 10, 100], device=index_vertices.device
    )
    assert torch.equal(vertices, expected)


@every_form
def test_inside_above_reverses_the_winding(form):
    volume = torus(16)
    vertices, faces = run(form, volume)
    flipped_vertices, flipped = run(form, volume, inside="above")
    assert torch.equal(flipped_vertices, vertices)
    assert torch.equal(flipped, faces[:, [0, 2, 1]])


def test_ct_like_numpy_volume_with_anisotropic_spacing(tmp_path):
    # A ball of "bone" in "soft tissue", 40 slices of 2.5 mm, 0.7 mm pixels.
    z, y, x = np.meshgrid(np.arange(40) * 2.5, np.arange(96) * 0.7, np.arange(96) * 0.7, indexing="ij")
    distance = np.sqrt((x - 33) ** 2 + (y - 33) ** 2 + (z - 50) ** 2)
    ct = np.where(distance < 20, 1000, 40).astype(np.int16)
    vertices, faces, normals = tessavox.marching_cubes(ct, 500, spacing=(0.7, 0.7, 2.5), inside="above", normals=True)
    assert isinstance(vertices, np.ndarray) and isinstance(faces, np.ndarray) and isinstance(normals, np.ndarray)
    assert vertices.dtype == np.float32 and faces.dtype == np.int64 and normals.dtype == np.float32
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    assert mesh.is_watertight and mesh.volume == pytest.approx(4 / 3 * math.pi * 20**3, rel=0.05)
    radial = vertices - [33, 33, 50]
    assert (np.sum(normals * radial, axis=1) > 0).all()
    np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1, rtol=1e-6)
    tessavox.write_mesh(tmp_path / "ct.ply", torch.from_numpy(vertices), torch.from_numpy(faces))
    assert len(trimesh.load(tmp_path / "ct.ply", process=False).faces) == len(faces)


@pytest.mark.parametrize(
    "dtype, vertex_dtype",
    [
        (torch.float16, torch.float32),
        (torch.bfloat16, torch.float32),
        (torch.uint8, torch.float32),
        (torch.int16, torch.float32),
        (torch.int32, torch.float64),
        (torch.int64, torch.float64),
        (torch.float64, torch.float64),
    ],
    ids=lambda dtype: str(dtype).removeprefix("torch."),
)
def test_every_real_dtype_is_meshed_in_its_compute_dtype(dtype, vertex_dtype):
    volume = (torus(16) * 4).round()
    volume = volume - volume.min()
    level = 10.5
    vertices, faces = tessavox.marching_cubes(volume.to(dtype), level)
    expected = tessavox.marching_cubes(volume.to(dtype).to(vertex_dtype), level)
    assert vertices.dtype == vertex_dtype
    assert_same((vertices, faces), expected)


@every_form
def test_layout_of_the_input_does_not_matter_and_the_input_is_untouched(form):
    volume = gyroid(14)
    transposed = volume.permute(2, 0, 1)
    before = transposed.clone()
    assert_same(run(form, transposed), run(form, transposed.contiguous()))
    assert torch.equal(transposed, before)
    strided = sphere(30)[::2, 1::2, ::3]
    assert_same(run(form, strided), run(form, strided.contiguous()))


@every_form
@pytest.mark.parametrize(
    "volume",
    [
        torch.ones(6, 7, 8),
        torch.full((5, 5, 5), -1.0),
        torch.zeros(1, 5, 5) - 1,
        torch.zeros(0, 4, 4),
        torch.rand(5, 1, 5) - 0.5,
        torch.full((4, 4, 4), math.nan),
    ],
    ids=["above", "below", "one_slice", "no_slice", "one_row", "all_nan"],
)
def test_no_surface_gives_empty_meshes(form, volume):
    vertices, faces, normals = run(form, volume, normals=True)
    assert vertices.shape == (0, 3) and faces.shape == (0, 3) and normals.shape == (0, 3)
    assert faces.dtype == torch.int64


@every_form
def test_samples_at_the_level_and_nan_samples(form):
    volume = torch.ones(3, 3, 3)
    volume[1, 1, 1] = -1.0
    volume[1, 1, 2] = 0.0  # exactly at the level: not below, the vertex sits on it
    volume[1, 2, 1] = math.nan  # never below: the vertex goes to the middle of the edge
    vertices, faces = run(form, volume)
    rows = {tuple(v) for v in vertices.tolist()}
    assert (2.0, 1.0, 1.0) in rows
    assert (1.0, 1.5, 1.0) in rows
    assert (1.5, 1.0, 1.0) not in rows
    assert len(rows) == len(vertices) == 6


# name: (volume, spacing, origin, whether positions are exact, so that no triangle is flat)
MERGED_PLACEMENTS = {
    "index units": (lambda: closed_noise(12, 4, values=[-1.0, 0.0, 1.0]), (1, 1, 1), (0, 0, 0), True),
    # float32 steps of 0.25 there: vertices apart in index units meet.
    "far from the origin": (lambda: closed_noise(12, 0), (1, 1, 1), (2.0**21,) * 3, False),
    "anisotropic far from the origin": (lambda: closed_noise(12, 1), (0.5, 1, 2), (2.0**20, 2.0**21, 2.0**22), False),
}


@every_form
@pytest.mark.parametrize("name", MERGED_PLACEMENTS)
def test_allow_degenerate_false_merges_coincident_vertices_and_drops_collapsed_triangles(form, name):
    make, spacing, origin, exact = MERGED_PLACEMENTS[name]
    volume = make()
    vertices, faces = run(form, volume, spacing=spacing, origin=origin)
    corners = vertices[faces]
    collapsed = (
        (corners[:, 0] == corners[:, 1]).all(1)
        | (corners[:, 1] == corners[:, 2]).all(1)
        | (corners[:, 2] == corners[:, 0]).all(1)
    )
    assert collapsed.any()

    clean_vertices, clean_faces = run(form, volume, spacing=spacing, origin=origin, allow_degenerate=False)
    assert len(torch.unique(clean_vertices, dim=0)) == len(clean_vertices)
    assert len(clean_faces) == len(faces) - collapsed.sum()
    # The same triangles as before, less the collapsed ones, in order.
    assert torch.equal(clean_vertices[clean_faces], corners[~collapsed])
    mesh = trimesh.Trimesh(clean_vertices.cpu().numpy(), clean_faces.cpu().numpy(), process=False)
    assert mesh.is_winding_consistent and mesh.volume > 0
    if exact:
        assert (mesh.area_faces > 0).all()


# name: (spacing, origin, dtype) of placements where vertices meet at samples
# in world units: exactly, by the rounding of small weights, and where
# neighbouring samples themselves round together.
MERGE_REFERENCE_PLACEMENTS = {
    "index units": ((1, 1, 1), (0, 0, 0), torch.float32),
    "anisotropic float64": ((0.7, 0.3, 2.5), (1e5, -3, 7), torch.float64),
    "small weights rounded onto samples": ((1, 1, 1), (2.0**16,) * 3, torch.float32),
    "neighbouring samples rounded together": ((1e-3, 1, 1), (2.0**14, 0, 0), torch.float32),
}


@every_form
@pytest.mark.parametrize("name", MERGE_REFERENCE_PLACEMENTS)
def test_allow_degenerate_false_matches_merging_equal_positions(form, name):
    spacing, origin, dtype = MERGE_REFERENCE_PLACEMENTS[name]
    g = torch.Generator().manual_seed(5)
    # Samples at the level and samples barely off it, whose vertices lie a
    # rounding away from a sample.
    volume = torch.tensor([-1.0, 0.0, 1e-6, -1e-6, 1.0], dtype=dtype)[torch.randint(5, (9, 10, 11), generator=g)]
    vertices, faces = run(form, volume, spacing=spacing, origin=origin)
    used, expected_faces = merged_by_positions(vertices, faces)

    got_vertices, got_faces = run(form, volume, spacing=spacing, origin=origin, allow_degenerate=False)
    assert len(used) < len(vertices)
    np.testing.assert_array_equal(got_vertices.cpu().numpy(), vertices.cpu().numpy()[used])
    np.testing.assert_array_equal(got_faces.cpu().numpy(), expected_faces)


def test_allow_degenerate_false_keeps_the_gradients_of_the_vertices_left():
    g = torch.Generator().manual_seed(4)
    values = torch.tensor([-1.0, 0.0, 0.5, 1.0], dtype=torch.float64)
    volume = values[torch.randint(4, (9, 10, 11), generator=g)].requires_grad_()
    vertices, faces = tessavox.marching_cubes(volume)
    used, _ = merged_by_positions(vertices.detach(), faces)
    merged_vertices, _ = tessavox.marching_cubes(volume, allow_degenerate=False)
    weights = torch.rand(len(used), 3, generator=g, dtype=torch.float64)
    (expected,) = torch.autograd.grad((vertices[torch.from_numpy(used)] * weights).sum(), volume)
    (got,) = torch.autograd.grad((merged_vertices * weights).sum(), volume)
    assert len(used) < len(vertices) and expected.any()
    assert torch.equal(got, expected)


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_allow_degenerate_false_on_several_threads_matches_merging_equal_positions(threads):
    # Large enough for the CPU to merge the faces in a run per thread and to
    # move the vertices up in several pieces; samples at the level all over.
    volume = closed_noise(72, 9, values=[-1.0, 0.0, 1.0])
    vertices, faces, normals = tessavox.marching_cubes(volume, normals=True)
    used, expected_faces = merged_by_positions(vertices, faces)
    previous = torch.get_num_threads()
    try:
        torch.set_num_threads(threads)
        got_vertices, got_faces, got_normals = tessavox.marching_cubes(volume, normals=True, allow_degenerate=False)
    finally:
        torch.set_num_threads(previous)
    assert len(vertices) > 2**17 and len(used) < len(vertices)
    np.testing.assert_array_equal(got_vertices.numpy(), vertices.numpy()[used])
    np.testing.assert_array_equal(got_faces.numpy(), expected_faces)
    np.testing.assert_array_equal(got_normals.numpy(), normals.numpy()[used])


@every_form
def test_progress_reaches_its_total_on_the_calling_thread(form):
    calls = []
    caller = threading.get_ident()
    run(form, sphere(40), progress=lambda done, total: calls.append((done, total, threading.get_ident())))
    assert calls and calls[-1][0] == calls[-1][1] > 0
    assert all(b[0] > a[0] for a, b in itertools.pairwise(calls))
    assert {c[2] for c in calls} == {caller}


def test_an_exception_in_progress_stops_the_call():
    def stop(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        tessavox.marching_cubes(sphere(20), progress=stop)


@every_form
def test_vertex_gradients_match_finite_differences(form):
    g = torch.Generator().manual_seed(5)
    volume = sphere(7, radius=2.2).double() + 0.05 * torch.rand(7, 7, 7, generator=g, dtype=torch.float64)
    volume = volume.requires_grad_()
    weights = torch.rand(1000, 3, generator=g, dtype=torch.float64)

    def weighted_vertices(v):
        vertices, _ = run(form, v, 0.1, spacing=(1, 2, 0.5), origin=(3, 0, 0))
        return (vertices * weights[: len(vertices)]).sum()

    assert torch.autograd.gradcheck(weighted_vertices, (volume,), eps=1e-7, atol=1e-6)


@every_form
def test_vertex_on_a_sample_has_no_gradient(form):
    volume = torch.ones(3, 3, 3, dtype=torch.float64)
    volume[1, 1, 1] = -1.0
    volume[1, 1, 2] = 0.0
    volume.requires_grad_()
    vertices, _ = run(form, volume)
    on_sample = (vertices == vertices.round()).all(dim=1)
    assert on_sample.sum() == 1
    (vertices[on_sample].sum()).backward()
    assert (volume.grad == 0).all()


def test_float32_volume_gets_float32_gradients():
    volume = sphere(9).requires_grad_()
    vertices, _ = tessavox.marching_cubes(volume)
    vertices.sum().backward()
    assert volume.grad.dtype == torch.float32 and volume.grad.abs().sum() > 0


BAD_ARGUMENTS = {
    "volume of 2 dimensions": ((torch.zeros(4, 4),), ValueError, "3-dimensional"),
    "complex volume": ((torch.zeros(4, 4, 4, dtype=torch.complex64),), TypeError, "real numbers"),
    "numpy strings": ((np.full((4, 4, 4), "a"),), TypeError, "real numbers"),
    "nested lists": (([[[0.0]]],), TypeError, "torch tensor or a numpy array"),
    "level NaN": ((torch.zeros(4, 4, 4), math.nan), ValueError, "NaN"),
    "level a string": ((torch.zeros(4, 4, 4), "0"), TypeError, "level"),
    "spacing of 0": ((torch.zeros(4, 4, 4), 0, {"spacing": (1, 0, 1)}), ValueError, "positive"),
    "spacing of two numbers": ((torch.zeros(4, 4, 4), 0, {"spacing": (1, 1)}), ValueError, "three"),
    "origin not finite": ((torch.zeros(4, 4, 4), 0, {"origin": (0, math.inf, 0)}), ValueError, "finite"),
    "inside neither above nor below": ((torch.zeros(4, 4, 4), 0, {"inside": "in"}), ValueError, "inside"),
    "progress not callable": ((torch.zeros(4, 4, 4), 0, {"progress": 3}), TypeError, "progress"),
    "normals a string": ((torch.zeros(4, 4, 4), 0, {"normals": "yes"}), TypeError, "normals must be True or False"),
    "allow_degenerate a string": (
        (torch.zeros(4, 4, 4), 0, {"allow_degenerate": "no"}),
        TypeError,
        "allow_degenerate must be True or False",
    ),
    "normals a number": ((torch.zeros(4, 4, 4), 0, {"normals": 1}), TypeError, "normals must be True or False"),
    "spacing a string": ((torch.zeros(4, 4, 4), 0, {"spacing": "123"}), TypeError, "spacing must be three numbers"),
    "spacing bytes": ((torch.zeros(4, 4, 4), 0, {"spacing": b"123"}), TypeError, "spacing must be three numbers"),
    "spacing a set": ((torch.zeros(4, 4, 4), 0, {"spacing": {1.0, 2.0, 3.0}}), TypeError, "spacing must be three"),
    "spacing a dict": ((torch.zeros(4, 4, 4), 0, {"spacing": {1: 1, 2: 2, 3: 3}}), TypeError, "spacing must be three"),
    "origin a string": ((torch.zeros(4, 4, 4), 0, {"origin": "000"}), TypeError, "origin must be three numbers"),
    "spacing beyond float32": ((torch.zeros(4, 4, 4), 0, {"spacing": (1e39, 1, 1)}), ValueError, "does not fit"),
    "spacing below float32 normals": (
        (torch.zeros(4, 4, 4), 0, {"spacing": (1e-50, 1, 1)}),
        ValueError,
        "does not fit",
    ),
    "spacing below float64 normals": (
        (torch.zeros(4, 4, 4, dtype=torch.float64), 0, {"spacing": (1, 1e-310, 1)}),
        ValueError,
        "does not fit",
    ),
    "far sample beyond float32": (
        (torch.zeros(4, 4, 4), 0, {"spacing": (1, 1, 2e38)}),
        ValueError,
        "beyond the range",
    ),
    "origin beyond float32": ((torch.zeros(4, 4, 4), 0, {"origin": (0, 1e39, 0)}), ValueError, "beyond the range"),
    "origin and spacing beyond float32": (
        (torch.zeros(4, 4, 4), 0, {"spacing": (1e37, 1, 1), "origin": (3.4e38, 0, 0)}),
        ValueError,
        "beyond the range",
    ),
}


@pytest.mark.parametrize("arguments, error, message", BAD_ARGUMENTS.values(), ids=BAD_ARGUMENTS.keys())
def test_bad_arguments_raise_clear_errors(arguments, error, message):
    *positional, options = arguments if isinstance(arguments[-1], dict) else (*arguments, {})
    with pytest.raises(error, match=message):
        tessavox.marching_cubes(*positional, **options)


@pytest.mark.parametrize(
    "volume, message",
    [
        (torch.zeros(4, 4), "must be 3-dimensional"),
        (torch.zeros(4, 4, 4, dtype=torch.int16), "must be float32 or float64, got Short"),
        (torch.zeros(4, 4, 4).transpose(0, 2), "must be contiguous"),
        (torch.zeros(4, 4, 4, device="meta"), "must be a CPU tensor"),
    ],
    ids=["2 dimensions", "int16", "not contiguous", "on the meta device"],
)
def test_native_entry_checks_its_volume(volume, message):
    with pytest.raises(RuntimeError, match=message):
        tessavox._C.marching_cubes(volume, 0.0, False, False, None)


# Arguments of the native mesher, each failing one of its checks, and the
# words that name it.
REQUEST_REFUSALS = {
    "int64 cell mask": (dict(cell_mask=torch.ones(4, 4, 4, dtype=torch.int64)), "cell_mask must be a Byte tensor"),
    "cell mask of another shape": (
        dict(cell_mask=torch.ones(4, 4, 5, dtype=torch.uint8)),
        "cell_mask must have the shape",
    ),
    "strided cell mask": (
        dict(cell_mask=torch.ones(4, 4, 8, dtype=torch.uint8)[:, :, ::2]),
        "cell_mask must be contiguous",
    ),
    "two spacings": (dict(normal_spacing=[1.0, 1.0]), "normal_spacing must hold 3 numbers"),
    "normals of a block at an offset": (
        dict(offset=[1, 0, 0], whole_shape=[5, 4, 4], normal_spacing=[1.0, 1.0, 1.0]),
        "keys are its own, at offset 0",
    ),
    "normals of a block in wider rows": (
        dict(whole_shape=[4, 4, 6], normal_spacing=[1.0, 1.0, 1.0]),
        "keys are its own, in a whole volume of its rows",
    ),
}


@every_form
@pytest.mark.parametrize("entry", ["operator", "with_progress"])
@pytest.mark.parametrize("options, message", REQUEST_REFUSALS.values(), ids=REQUEST_REFUSALS.keys())
def test_native_mesher_refuses_bad_options(form, entry, options, message):
    volume = form.place(sphere(4))
    options = {name: form.place(v) if isinstance(v, torch.Tensor) else v for name, v in options.items()}
    with pytest.raises(RuntimeError, match=message):
        if entry == "operator":
            form.native.marching_cubes(volume, 0.0, False, True, **options)
        else:
            form.native.marching_cubes_with_progress(volume, 0.0, False, True, None, **options)


def test_device_workspace_is_a_fraction_of_a_byte_per_sample():
    volume = sphere(64)
    workspace = tessavox_emulated.marching_cubes_workspace_bytes(volume, 0.0)
    # 80 bytes per row of 64 samples, and the case table.
    assert workspace / volume.numel() < 1.3


def test_spacing_that_float64_holds_is_kept_for_a_float64_volume():
    vertices, _ = tessavox.marching_cubes(sphere(8, dtype=torch.float64), spacing=(1e-50, 1, 1e300))
    assert vertices.isfinite().all() and vertices[:, 0].max() > 0


def odd_memmap(array, folder):
    path = folder / "volume.raw"
    path.write_bytes(b"\0" * 3 + array.tobytes())
    return np.memmap(path, dtype=array.dtype, mode="r", offset=3, shape=array.shape)


_ball = sphere(11).numpy()

# name: (the volume as a user passes it, given a folder; the same values as a plain array)
NUMPY_LAYOUTS = {
    "reversed along z": (lambda _: _ball[::-1], np.ascontiguousarray(_ball[::-1])),
    "reversed along every axis": (lambda _: _ball[::-1, ::-1, ::-1], np.ascontiguousarray(_ball[::-1, ::-1, ::-1])),
    "reversed and strided": (lambda _: _ball[::-2, :, ::-1], np.ascontiguousarray(_ball[::-2, :, ::-1])),
    "float32 one byte into a buffer": (lambda _: offset_buffer(_ball, 1), _ball),
    "float64 one byte into a buffer": (lambda _: offset_buffer(_ball.astype(np.float64), 1), _ball.astype(np.float64)),
    "int16 one byte into a buffer": (
        lambda _: offset_buffer((_ball * 100).astype(np.int16), 1),
        (_ball * 100).astype(np.int16),
    ),
    "memmap at an odd offset": (lambda folder: odd_memmap(_ball, folder), _ball),
    "tensor one byte into a buffer": (lambda _: offset_tensor(_ball, 1), _ball),
    "boolean mask": (lambda _: _ball < 0, (_ball < 0).astype(np.float32)),
    "boolean mask tensor": (lambda _: torch.from_numpy(_ball < 0), (_ball < 0).astype(np.float32)),
    "longdouble": (lambda _: _ball.astype(np.longdouble), _ball.astype(np.float64)),
    "big-endian": (lambda _: _ball.astype(">f4"), _ball),
}


@over(HOST_FORMS)
@pytest.mark.parametrize("name", NUMPY_LAYOUTS)
def test_any_layout_of_the_samples_is_meshed_like_a_plain_array(form, name, tmp_path):
    make, plain = NUMPY_LAYOUTS[name]
    volume = make(tmp_path)
    level = 0.5 if plain.max() == 1 else 0.0
    native = aligned_only(form.native)
    options = dict(spacing=(1, 1, 1), origin=(0, 0, 0), inside="below", normals=True, allow_degenerate=True)
    got = extract_surface(native, volume, level, progress=None, **options)
    expected = extract_surface(native, plain, level, progress=None, **options)
    assert len(expected[1]) > 0
    for ours, wanted in zip(got, expected, strict=True):
        ours = ours.numpy() if isinstance(ours, torch.Tensor) else ours
        assert ours.dtype == wanted.dtype
        np.testing.assert_array_equal(ours, wanted)


# name: (volume, number of vertices, number of triangles): one sample at the
# level 0 amid samples below it, so that its rows start, end or pass below it.
AT_LEVEL_AMID_BELOW = {
    "centre of 3^3": ((1, 1, 1), (3, 3, 3), 6, 8),
    "start of a row": ((1, 1, 0), (3, 3, 3), 5, 4),
    "end of a row": ((1, 1, 2), (3, 3, 3), 5, 4),
    "corner of one cell": ((0, 0, 0), (2, 2, 2), 3, 1),
}


@every_form
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
@pytest.mark.parametrize("name", AT_LEVEL_AMID_BELOW)
def test_a_sample_at_the_level_amid_samples_below_it(form, name, dtype):
    index, shape, vertex_count, face_count = AT_LEVEL_AMID_BELOW[name]
    volume = torch.full(shape, -1.0, dtype=dtype)
    volume[index] = 0.0
    vertices, faces = run(form, volume)
    # A vertex on each edge out of the sample, all of them on it.
    assert (len(vertices), len(faces)) == (vertex_count, face_count)
    assert (vertices.cpu() == torch.tensor(index[::-1], dtype=dtype)).all()
    assert len(torch.unique(faces.cpu())) == vertex_count
    merged_vertices, merged_faces = run(form, volume, allow_degenerate=False)
    assert merged_vertices.shape == merged_faces.shape == (0, 3)


@every_form
@pytest.mark.parametrize("level", [0.0, 0.3], ids=lambda level: f"level {level}")
@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=lambda dtype: dtype.__name__)
def test_each_vertex_is_interpolated_from_the_lower_sample_of_its_edge(form, dtype, level):
    g = np.random.default_rng(11)
    # Samples 0.25 to 1 away from the level: each vertex lies strictly inside its edge.
    volume = (level + g.choice([-1, 1], (9, 10, 11)) * g.uniform(0.25, 1, (9, 10, 11))).astype(dtype)
    vertices, _ = run(form, torch.from_numpy(volume), level)
    vertices = vertices.cpu().numpy()
    assert vertices.dtype == dtype and len(vertices) > 100
    lower = np.floor(vertices).astype(np.int64)
    fractional = vertices != lower
    assert (fractional.sum(axis=1) == 1).all()
    axis = fractional.argmax(axis=1)
    upper = lower + np.eye(3, dtype=np.int64)[axis]
    a = volume[lower[:, 2], lower[:, 1], lower[:, 0]]
    b = volume[upper[:, 2], upper[:, 1], upper[:, 0]]
    # In the dtype, one rounding per operation: i + (level - a) / (b - a).
    expected = lower[np.arange(len(axis)), axis].astype(dtype) + (dtype(level) - a) / (b - a)
    np.testing.assert_array_equal(vertices[np.arange(len(axis)), axis], expected)


@every_form
@pytest.mark.parametrize("inside", ["below", "above"])
def test_normals_point_along_the_radius_of_a_sphere_sampled_anisotropically(form, inside):
    spacing = (0.7, 1.3, 2.5)
    shape = (17, 31, 57)  # 40 world units along each axis
    z, y, x = torch.meshgrid(
        *(torch.arange(n, dtype=torch.float64) * s for n, s in zip(shape, spacing[::-1], strict=True)), indexing="ij"
    )
    distance = ((x - 20) ** 2 + (y - 20.5) ** 2 + (z - 19.5) ** 2).sqrt() - 14
    volume = distance if inside == "below" else -distance
    vertices, _, normals = run(form, volume, spacing=spacing, inside=inside, normals=True)
    radial = vertices.cpu() - torch.tensor([20, 20.5, 19.5], dtype=torch.float64)
    radial = radial / radial.norm(dim=1, keepdim=True)
    cosine = (normals.cpu() * radial).sum(dim=1)
    assert cosine.min() > math.cos(math.radians(3))


# name: samples set in a sphere next to its surface, and whether the normals
# stay those of the plain sphere
EXTREME_SAMPLES = {
    "inf outside": (
        lambda v: v.index_put_((torch.tensor([5]), torch.tensor([5]), torch.tensor([9])), torch.tensor(math.inf)),
        False,
    ),
    "-inf inside": (
        lambda v: v.index_put_((torch.tensor([5]), torch.tensor([5]), torch.tensor([7])), torch.tensor(-math.inf)),
        False,
    ),
    "nan outside": (
        lambda v: v.index_put_((torch.tensor([5]), torch.tensor([5]), torch.tensor([9])), torch.tensor(math.nan)),
        False,
    ),
    "near the float32 maximum": (lambda v: v * 1e37, True),
    "tiny": (lambda v: v * 1e-35, True),
}


@every_form
@pytest.mark.parametrize("name", EXTREME_SAMPLES)
def test_normals_are_unit_or_zero_next_to_extreme_samples(form, name):
    change, same_as_plain = EXTREME_SAMPLES[name]
    plain = sphere(12, radius=3.3)
    _, _, plain_normals = run(form, plain, normals=True)
    vertices, _, normals = run(form, change(plain.clone()), normals=True)
    assert normals.isfinite().all()
    length = normals.norm(dim=1)
    assert ((length - 1).abs() < 1e-6).logical_or(length == 0).all()
    if same_as_plain:
        torch.testing.assert_close(normals, plain_normals, rtol=0, atol=1e-5)


@every_form
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
@pytest.mark.parametrize("inside, spacing", [("below", (1, 1, 1)), ("above", (0.5, 1.25, 3.0))])
@pytest.mark.parametrize("name", EXTREME_SAMPLES)
def test_native_normals_match_the_differentiable_ones(form, name, inside, spacing, dtype):
    # A volume that requires grad takes the normals from tensor operations,
    # any other from the native pass: the same formula, within rounding.
    change, _ = EXTREME_SAMPLES[name]
    volume = form.place(change(sphere((12, 13, 11), radius=3.3)).to(dtype))
    _, _, native = run(form, volume, inside=inside, spacing=spacing, normals=True)
    _, _, differentiable = run(form, volume.clone().requires_grad_(), inside=inside, spacing=spacing, normals=True)
    assert differentiable.requires_grad and len(native) > 100
    torch.testing.assert_close(native, differentiable.detach(), rtol=0, atol=1e-6)


def numpy_normals(volume, keys, level, spacing, outward_up):
    """Vertex normals from numpy's gradient (central differences, one-sided at
    the border), in float64, blended along each key's edge and normalised."""
    samples = volume.double().numpy()
    gradient = np.stack(np.gradient(samples, *spacing[::-1])[::-1], axis=-1).reshape(-1, 3)  # (x, y, z)
    keys = keys.numpy()
    axis = keys % 3
    lower = keys // 3
    upper = lower + np.array([1, samples.shape[2], samples.shape[1] * samples.shape[2]])[axis]
    flat = samples.reshape(-1)
    t = ((level - flat[lower]) / (flat[upper] - flat[lower]))[:, None]
    blended = (1 - t) * gradient[lower] + t * gradient[upper]
    if outward_up:
        blended = -blended
    return blended / np.linalg.norm(blended, axis=1, keepdims=True)


@every_form
def test_vertex_normals_take_the_last_edge_along_each_axis(form):
    # The lower samples (k, j, i) of the last x-, y- and z-edge of [3, 4, 5]:
    # the highest keys of each axis that the operator's check lets through.
    keys = torch.tensor([3 * (2 * 20 + 3 * 5 + 3), 3 * (2 * 20 + 2 * 5 + 4) + 1, 3 * (1 * 20 + 3 * 5 + 4) + 2])
    samples = torch.rand(3, 4, 5, dtype=torch.float64, generator=torch.Generator().manual_seed(1))
    normals = form.native.vertex_normals(form.place(samples), form.place(keys), 0.5, [1.0, 1.0, 1.0], False)
    expected = numpy_normals(samples, keys, 0.5, (1, 1, 1), False)
    np.testing.assert_allclose(normals.cpu().numpy(), expected, rtol=0, atol=1e-12)


# name: volume, spacing (x, y, z), tolerance. The surfaces reach the border,
# where the differences are one-sided; a volume two samples thick has nothing
# but border samples along z.
NUMPY_NORMAL_CASES = {
    "sphere through the border": (lambda: sphere((9, 12, 10), radius=5.2, center=(1.5, 8.0, 4.0)), (1, 1, 1), 1e-6),
    "anisotropic": (lambda: sphere((9, 12, 10), radius=5.2, center=(1.5, 8.0, 4.0)), (0.7, 1.3, 2.5), 1e-6),
    "two samples thick": (lambda: torch.tensor([[[-1.0, 1.0, 2.0]] * 3, [[0.5, -2.0, 3.0]] * 3]), (1, 2, 4), 1e-6),
    "noise float64": (lambda: smooth_noise((11, 9, 13), 4).double() - 0.5, (1.5, 1, 0.25), 1e-12),
    "spacing across sixty decades": (
        lambda: sphere((9, 12, 10), radius=5.2, dtype=torch.float64),
        (1e-30, 1, 1e30),
        1e-12,
    ),
}


@every_form
@pytest.mark.parametrize("inside", ["below", "above"])
@pytest.mark.parametrize("name", NUMPY_NORMAL_CASES)
def test_normals_follow_numpys_gradient(form, name, inside):
    make, spacing, tolerance = NUMPY_NORMAL_CASES[name]
    volume = make()
    _, _, keys, normals = form.native.marching_cubes(
        form.place(volume), 0.0, inside == "above", True, None, normal_spacing=list(spacing)
    )
    expected = numpy_normals(volume, keys.cpu(), 0.0, spacing, inside == "above")
    assert len(expected) > 0
    np.testing.assert_allclose(normals.cpu().numpy(), expected, rtol=0, atol=tolerance)


@every_form
@pytest.mark.parametrize("edge_keys", [True, False])
@pytest.mark.parametrize("inside", ["below", "above"])
@pytest.mark.parametrize("name", VOLUMES)
def test_normals_with_the_mesh_are_those_of_a_pass_over_its_keys(form, name, inside, edge_keys):
    # The CPU writes normals with the vertices; the device, and any caller
    # with keys, takes them in a pass of their own: the same bits, and the
    # same mesh as without normals.
    volume = form.place(VOLUMES[name]())
    flip, spacing = inside == "above", [0.5, 1.25, 3.0]
    vertices, faces, keys, no_normals = form.native.marching_cubes(volume, 0.0, flip, True, None)
    assert no_normals.shape == (0, 3) and no_normals.dtype == volume.dtype
    expected = form.native.vertex_normals(volume, keys, 0.0, spacing, flip)
    if not edge_keys:
        keys = keys[:0]
    with_normals = form.native.marching_cubes(volume, 0.0, flip, edge_keys, None, normal_spacing=spacing)
    with_progress = form.native.marching_cubes_with_progress(
        volume, 0.0, flip, edge_keys, lambda done, total: None, normal_spacing=spacing
    )
    for mesh in (with_normals, with_progress):
        assert_same(mesh, (vertices, faces, keys, expected))


@every_form
def test_normals_refuse_a_block_numbered_in_another_volume(form):
    volume = form.place(sphere(8))
    with pytest.raises(RuntimeError, match="keys are its own"):
        form.native.marching_cubes_with_progress(
            volume, 0.0, False, False, None, offset=[2, 0, 0], whole_shape=[10, 8, 8], normal_spacing=[1, 1, 1]
        )


@every_form
@pytest.mark.parametrize("shape", [(1, 5, 5), (5, 1, 5), (5, 5, 1), (0, 4, 4), (1, 1, 1)], ids=str)
def test_progress_ends_once_on_a_volume_without_cells(form, shape):
    calls = []
    run(form, torch.zeros(shape), progress=lambda done, total: calls.append((done, total)))
    assert len(calls) == 1 and calls[0][0] == calls[0][1] > 0


@every_form
def test_second_derivatives_of_the_vertices(form):
    g = torch.Generator().manual_seed(12)
    volume = sphere(6, radius=1.9).double() + 0.05 * torch.rand(6, 6, 6, generator=g, dtype=torch.float64)
    weights = torch.rand(500, 3, generator=g, dtype=torch.float64)

    def weighted_squares(v):
        vertices, _ = run(form, v, 0.1, spacing=(1, 2, 0.5), origin=(3, 0, 0))
        return (vertices.square() * weights[: len(vertices)]).sum()

    assert torch.autograd.gradgradcheck(weighted_squares, (volume.requires_grad_(),), eps=1e-7, atol=1e-5)
