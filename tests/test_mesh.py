"""tessavox.mesh: measures, open or closed, placement by an affine and numpy
conversion, checked against trimesh; and the command line's report of them."""
import math

import numpy as np
import pytest
import torch
import trimesh

import tessavox
import tessavox.cli
import tessavox.mesh
from tessavox.mesh import apply_affine, is_closed, surface_measures, to_numpy


def ball(shape=(12, 13, 14), center=(6.5, 6.0, 5.5), radius=3.7, dtype=np.float32):
    """Distance to a sphere, negative inside, on a (z, y, x) grid; center is (x, y, z)."""
    z, y, x = np.indices(shape, dtype=np.float64)
    distance = np.sqrt((x - center[0]) ** 2 + (y - center[1]) ** 2 + (z - center[2]) ** 2) - radius
    return distance.astype(dtype)


def gyroid(n=15):
    x, y, z = np.indices((n, n, n)) * (4 * math.pi / (n - 1))
    return (np.sin(x) * np.cos(y) + np.sin(y) * np.cos(z) + np.sin(z) * np.cos(x)).astype(np.float32)


def block(value, background, where, shape=(8, 8, 8)):
    volume = np.full(shape, background, dtype=np.float32)
    volume[where] = value
    return volume


def cavity():
    """Inside everywhere but a pocket in the middle: one closed surface around the pocket."""
    volume = np.full((9, 9, 9), -1.0, dtype=np.float32)
    volume[3:6, 3:6, 3:6] = 1.0
    return volume


# name: (volume, level, inside, whether the surface is closed)
SURFACES = {
    "ball_inside": (ball(), 0.0, "below", True),
    "ball_through_the_border": (ball(center=(1.0, 6.0, 5.5)), 0.0, "below", False),
    "ball_float64": (ball(dtype=np.float64), 0.0, "below", True),
    "gyroid_open": (gyroid(), 0.0, "below", False),
    "cavity_inside_a_full_volume": (cavity(), 0.0, "below", True),
    # Samples equal to the level are inside for "above": a block at the level
    # on the border leaves the surface open there.
    "block_at_level_on_border_above": (block(1.0, 0.0, np.s_[0:3, 3:5, 3:5]), 1.0, "above", False),
    "block_at_level_within_above": (block(1.0, 0.0, np.s_[2:5, 3:5, 3:5]), 1.0, "above", True),
    # ...and outside for "below": the surface closes on them.
    "block_at_level_on_border_below": (
        block(-1.0, 1.0, np.s_[1:4, 3:5, 3:5]) * (np.arange(8) != 0)[:, None, None],
        0.0,
        "below",
        True,
    ),
    # NaN is never below the level: inside for "above", outside for "below".
    "nan_on_border_above": (block(math.nan, 0.0, np.s_[0:3, 3:5, 3:5]), 0.5, "above", False),
    "nan_on_border_below": (block(math.nan, 1.0, np.s_[0:3, 3:5, 3:5]) - 2 * block(1, 0, np.s_[3:5, 3:5, 3:5]),
                            0.0, "below", True),
}


def surface(name):
    volume, level, inside, _ = SURFACES[name]
    return tessavox.marching_cubes(volume, level, inside=inside)


def reference(vertices, faces):
    return trimesh.Trimesh(to_numpy(vertices), to_numpy(faces), process=False, validate=False)


@pytest.mark.parametrize("name", SURFACES)
def test_closed_means_every_edge_has_two_faces_in_opposite_directions(name):
    vertices, faces = surface(name)
    closed = SURFACES[name][3]
    assert len(faces) > 0
    assert is_closed(faces) == closed
    mesh = reference(vertices, faces)
    assert (mesh.is_watertight and mesh.is_winding_consistent) == closed


# name: faces of a few triangles, and whether they are closed
FACE_SETS = {
    "tetrahedron": ([[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]], True),
    "tetrahedron_one_face_flipped": ([[0, 1, 2], [0, 1, 3], [1, 2, 3], [0, 3, 2]], False),
    "tetrahedron_missing_a_face": ([[0, 2, 1], [0, 1, 3], [1, 2, 3]], False),
    "tetrahedron_twice": ([[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]] * 2, False),
    "two_faces_back_to_back": ([[0, 1, 2], [0, 2, 1]], True),
    "no_faces": (np.zeros((0, 3), dtype=np.int64), False),
}


@pytest.mark.parametrize("name", FACE_SETS)
def test_closed_on_small_face_sets(name):
    faces, closed = FACE_SETS[name]
    assert is_closed(torch.tensor(faces, dtype=torch.int64).reshape(-1, 3)) == closed


@pytest.mark.parametrize("block_faces", [7, tessavox.mesh.MEASURE_BLOCK_FACES], ids=["small_blocks", "one_block"])
@pytest.mark.parametrize("name", ["ball_inside", "ball_float64", "gyroid_open", "cavity_inside_a_full_volume"])
def test_area_and_enclosed_volume_match_trimesh(monkeypatch, name, block_faces):
    monkeypatch.setattr(tessavox.mesh, "MEASURE_BLOCK_FACES", block_faces)
    vertices, faces = surface(name)
    area, enclosed = surface_measures(vertices, faces)
    mesh = reference(vertices, faces)
    assert area == pytest.approx(mesh.area, rel=1e-12)
    assert enclosed == pytest.approx(mesh.volume, rel=1e-9, abs=1e-9)
    if name == "cavity_inside_a_full_volume":
        assert enclosed < 0  # the faces wind out of the object, into the pocket


def _affine(linear, shift):
    affine = np.eye(4)
    affine[:3, :3], affine[:3, 3] = linear, shift
    return affine


_turn = np.deg2rad(30)
_rotation = np.array([[np.cos(_turn), -np.sin(_turn), 0], [np.sin(_turn), np.cos(_turn), 0], [0, 0, 1]])

# name: index-to-world affine
AFFINES = {
    "spacing_and_origin": _affine(np.diag([0.5, 1.25, 2.0]), [10.0, -3.0, 7.5]),
    "rotated_anisotropic": _affine(_rotation @ np.diag([1.5, 0.8, 2.0]), [40.0, -12.0, 5.0]),
    "mirrored_x": _affine(np.diag([-1.0, 1.0, 1.0]) @ _rotation @ np.diag([1.5, 0.8, 2.0]), [0.0, 2.0, 0.0]),
    "mirrored_twice": _affine(np.diag([-2.0, -1.0, 0.5]), [1.0, 1.0, 1.0]),
}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name", AFFINES)
def test_placement_by_an_affine_keeps_the_surface_outward(name, dtype):
    affine = AFFINES[name]
    vertices, faces, normals = tessavox.marching_cubes(ball(dtype=dtype), normals=True)
    world, world_faces, world_normals = apply_affine(affine, vertices, faces, normals)
    assert world.dtype == vertices.dtype and world_normals.dtype == normals.dtype

    expected = reference(vertices, faces).apply_transform(affine)
    np.testing.assert_allclose(world, expected.vertices, rtol=0, atol=1e-5 if dtype == np.float32 else 1e-12)
    np.testing.assert_array_equal(world_faces, expected.faces)
    placed = reference(world, world_faces)
    scale = abs(np.linalg.det(affine[:3, :3]))
    assert placed.volume == pytest.approx(reference(vertices, faces).volume * scale, rel=1e-5)
    # Unit normals that agree with the faces around each vertex.
    np.testing.assert_allclose(np.linalg.norm(world_normals, axis=1), 1, rtol=1e-6)
    assert np.einsum("ij,ij->i", world_normals, placed.vertex_normals).min() > 0.9


def test_placement_by_a_diagonal_affine_is_the_library_spacing_and_origin():
    affine = AFFINES["spacing_and_origin"]
    volume = ball(dtype=np.float64)
    placed = apply_affine(affine, *tessavox.marching_cubes(volume, normals=True))
    spaced = tessavox.marching_cubes(volume, spacing=np.diag(affine)[:3], origin=affine[:3, 3], normals=True)
    for ours, library in zip(placed, spaced, strict=True):
        np.testing.assert_allclose(ours, library, rtol=1e-12, atol=1e-12)


def test_placement_without_normals_gives_none():
    vertices, faces = tessavox.marching_cubes(ball())
    assert apply_affine(AFFINES["mirrored_x"], vertices, faces)[2] is None


# name: array, as numpy sees it
ARRAYS = {
    "tensor_with_grad": (torch.arange(6.0).reshape(2, 3).requires_grad_(), np.arange(6, dtype=np.float32).reshape(2, 3)),
    "non_contiguous_tensor": (torch.arange(6).reshape(3, 2).t(), np.arange(6).reshape(3, 2).T),
    "numpy_array": (np.arange(4, dtype=np.int32), np.arange(4, dtype=np.int32)),
    "nested_list": ([[1.5, 2.5]], np.array([[1.5, 2.5]])),
}


@pytest.mark.parametrize("name", ARRAYS)
def test_to_numpy(name):
    array, expected = ARRAYS[name]
    converted = to_numpy(array)
    assert isinstance(converted, np.ndarray) and converted.dtype == expected.dtype
    np.testing.assert_array_equal(converted, expected)
    if isinstance(array, np.ndarray):
        assert converted is array


def _reported(capsys, volume, tmp_path, *options):
    np.save(tmp_path / "volume.npy", volume)
    assert tessavox.cli.main(["mesh", str(tmp_path / "volume.npy"), "-o", str(tmp_path / "out.ply"), *options]) == 0
    return capsys.readouterr().out


@pytest.mark.parametrize("name", SURFACES)
def test_command_line_reports_open_or_closed_by_the_library_convention(capsys, tmp_path, name):
    volume, level, inside, closed = SURFACES[name]
    stdout = _reported(capsys, volume, tmp_path, "--level", str(level), "--inside", inside)
    assert ("enclosed volume" in stdout) == closed
    assert ("open where the object meets the volume's border" in stdout) == (not closed)


# Element types of volume files; masks (bool) as well, which the command line
# takes as numbers.
FILE_DTYPES = ["uint8", "int16", "float16", "bool", "float32", "int32", "uint32", "int64", ">i4", "float64"]


@pytest.mark.parametrize("file_dtype", FILE_DTYPES)
def test_command_line_reads_samples_in_the_library_compute_dtype(tmp_path, file_dtype):
    from tessavox.cli.volume_files import read_volume

    volume = (ball() < 0).astype(file_dtype)
    np.save(tmp_path / "volume.npy", volume)
    samples = read_volume(tmp_path / "volume.npy").samples
    numbers = volume.astype(np.uint8) if file_dtype == "bool" else volume
    assert samples.dtype == tessavox.marching_cubes(numbers, 0.5)[0].dtype
    np.testing.assert_array_equal(samples, volume)


def test_command_line_meshes_wide_integers_without_rounding_them(capsys, tmp_path):
    # 2**24 + 1 has no float32: rounded, the second ball would reach the level too.
    volume = np.where(ball() < 0, 2**24, 0).astype(np.int32)
    volume += np.where(ball(center=(6.5, 6.0, 5.5), radius=2.0) < 0, 1, 0).astype(np.int32)
    level = 2**24 + 0.75
    vertices, faces = tessavox.marching_cubes(volume, level, inside="above")
    rounded = tessavox.marching_cubes(volume.astype(np.float32), level, inside="above")
    assert len(faces) > 0 and len(faces) != len(rounded[1])

    stdout = _reported(capsys, volume, tmp_path, "--level", str(level), "--inside", "above")
    assert f"{len(vertices)} vertices, {len(faces)} faces" in stdout
    written = trimesh.load(tmp_path / "out.ply", process=False)
    np.testing.assert_array_equal(written.faces, faces)
    np.testing.assert_allclose(written.vertices, vertices, rtol=1e-7)
