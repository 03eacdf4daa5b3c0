"""tessavox.mesh: measures, open or closed, placement by an affine and numpy
conversion, checked against trimesh on meshes of the library."""

import os
import stat

import numpy as np
import pytest
import torch
import trimesh

import tessavox
import tessavox.mesh
from tessavox.mesh import apply_affine, is_closed, surface_measures, to_numpy

from child import assert_succeeds, run_python
from volumes import BALL, OPEN_OR_CLOSED, sphere


def surface(name):
    make, level, inside, _ = OPEN_OR_CLOSED[name]
    return tessavox.marching_cubes(make().numpy(), level, inside=inside)


def reference(vertices, faces):
    return trimesh.Trimesh(to_numpy(vertices), to_numpy(faces), process=False, validate=False)


@pytest.mark.parametrize("name", OPEN_OR_CLOSED)
def test_closed_means_every_edge_has_two_faces_in_opposite_directions(name):
    vertices, faces = surface(name)
    closed = OPEN_OR_CLOSED[name][3]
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
@pytest.mark.parametrize("name", ["ball_inside", "ball_float64", "gyroid_open", "cavity_in_a_full_volume"])
def test_area_and_enclosed_volume_match_trimesh(monkeypatch, name, block_faces):
    monkeypatch.setattr(tessavox.mesh, "MEASURE_BLOCK_FACES", block_faces)
    vertices, faces = surface(name)
    area, enclosed = surface_measures(vertices, faces)
    mesh = reference(vertices, faces)
    assert area == pytest.approx(mesh.area, rel=1e-12)
    assert enclosed == pytest.approx(mesh.volume, rel=1e-9, abs=1e-9)
    if name == "cavity_in_a_full_volume":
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


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
@pytest.mark.parametrize("name", AFFINES)
def test_placement_by_an_affine_keeps_the_surface_outward(name, dtype):
    affine = AFFINES[name]
    vertices, faces, normals = tessavox.marching_cubes(sphere(**BALL, dtype=dtype).numpy(), normals=True)
    world, world_faces, world_normals = apply_affine(affine, vertices, faces, normals)
    assert world.dtype == vertices.dtype and world_normals.dtype == normals.dtype

    expected = reference(vertices, faces).apply_transform(affine)
    np.testing.assert_allclose(world, expected.vertices, rtol=0, atol=1e-5 if dtype == torch.float32 else 1e-12)
    np.testing.assert_array_equal(world_faces, expected.faces)
    placed = reference(world, world_faces)
    scale = abs(np.linalg.det(affine[:3, :3]))
    assert placed.volume == pytest.approx(reference(vertices, faces).volume * scale, rel=1e-5)
    # Unit normals that agree with the faces around each vertex.
    np.testing.assert_allclose(np.linalg.norm(world_normals, axis=1), 1, rtol=1e-6)
    assert np.einsum("ij,ij->i", world_normals, placed.vertex_normals).min() > 0.9


def test_placement_by_a_diagonal_affine_is_the_library_spacing_and_origin():
    affine = AFFINES["spacing_and_origin"]
    volume = sphere(**BALL, dtype=torch.float64).numpy()
    placed = apply_affine(affine, *tessavox.marching_cubes(volume, normals=True))
    spaced = tessavox.marching_cubes(volume, spacing=np.diag(affine)[:3], origin=affine[:3, 3], normals=True)
    for ours, library in zip(placed, spaced, strict=True):
        np.testing.assert_allclose(ours, library, rtol=1e-12, atol=1e-12)


def test_placement_without_normals_gives_none():
    vertices, faces = tessavox.marching_cubes(sphere(**BALL).numpy())
    assert apply_affine(AFFINES["mirrored_x"], vertices, faces)[2] is None


# name: array, as numpy sees it
ARRAYS = {
    "tensor_with_grad": (
        torch.arange(6.0).reshape(2, 3).requires_grad_(),
        np.arange(6, dtype=np.float32).reshape(2, 3),
    ),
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


_tetrahedron = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float32)

# name: (faces of the tetrahedron, error, message)
BAD_FACES = {
    "index past the last vertex": (np.array([[0, 2, 1], [0, 1, 4]]), ValueError, "from 0 to 3; they hold 0 to 4"),
    "negative index": (np.array([[0, 2, 1], [0, -1, 3]]), ValueError, "they hold -1 to 3"),
    "float indices": (np.array([[0.0, 2.0, 1.0]]), TypeError, "integer vertex indices"),
    "boolean indices": (np.array([[True, False, True]]), TypeError, "integer vertex indices"),
    "float tensor": (torch.tensor([[0.0, 2.0, 1.0]]), TypeError, "integer vertex indices"),
}


@pytest.mark.parametrize("extension", [".ply", ".obj", ".stl", ".glb"])
@pytest.mark.parametrize("name", BAD_FACES)
def test_write_mesh_refuses_faces_that_are_not_vertex_indices_and_writes_nothing(tmp_path, name, extension):
    faces, error, message = BAD_FACES[name]
    with pytest.raises(error, match=message):
        tessavox.write_mesh(tmp_path / f"mesh{extension}", _tetrahedron, faces)
    assert list(tmp_path.iterdir()) == []


def test_write_mesh_replaces_an_existing_file_whole(tmp_path):
    path = tmp_path / "mesh.ply"
    path.write_bytes(b"an older file, longer than the mesh that replaces it " * 100)
    path.chmod(0o640)
    vertices, faces = surface("ball_inside")
    tessavox.write_mesh(path, vertices, faces)
    loaded = trimesh.load(path, process=False)
    np.testing.assert_array_equal(loaded.faces, faces)
    assert path.stat().st_mode & 0o777 == 0o640
    assert [p.name for p in tmp_path.iterdir()] == ["mesh.ply"]


def test_write_mesh_that_fails_part_way_leaves_the_old_file_and_nothing_partial(tmp_path):
    # A file size limit stops the write of the new mesh part way.
    path = tmp_path / "mesh.ply"
    path.write_bytes(b"the old mesh")
    code = f"""
import resource
import os
import stat

import numpy as np
import tessavox
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
vertices = np.random.default_rng(0).random((10000, 3), dtype=np.float32)
faces = np.arange(30000).reshape(10000, 3) % 10000
try:
    tessavox.write_mesh({str(path)!r}, vertices, faces)
except OSError as error:
    print("refused:", error.strerror)
"""
    result = run_python(code)
    assert_succeeds(result)
    assert result.stdout.startswith("refused: File too large")
    assert path.read_bytes() == b"the old mesh"
    assert [p.name for p in tmp_path.iterdir()] == ["mesh.ply"]


def test_write_mesh_through_a_symbolic_link_writes_the_file_it_names(tmp_path):
    target = tmp_path / "meshes" / "mesh.obj"
    target.parent.mkdir()
    target.write_text("old")
    link = tmp_path / "latest.obj"
    link.symlink_to(target)
    tessavox.write_mesh(link, _tetrahedron, np.array([[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]]))
    assert link.is_symlink()
    assert len(trimesh.load(target, process=False).faces) == 4


def test_write_mesh_to_a_pipe_writes_into_it_and_leaves_it_a_pipe(tmp_path):
    # As to /dev/stdout or /dev/full: what is not a regular file is never replaced.
    pipe = tmp_path / "pipe.obj"
    os.mkfifo(pipe)
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    try:
        tessavox.write_mesh(pipe, _tetrahedron, np.array([[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]]))
        received = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(pipe.stat().st_mode)
    assert received.count(b"\nf ") == 4
    assert [p.name for p in tmp_path.iterdir()] == ["pipe.obj"]
