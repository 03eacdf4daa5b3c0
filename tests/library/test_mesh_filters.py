"""tessavox.smooth_mesh and decimate_mesh: Taubin smoothing keeps the
enclosed volume, quadric decimation reaches its face count, and both keep a
closed mesh closed and outward."""

import numpy as np
import pytest
import torch

import tessavox
from tessavox.mesh import is_closed, surface_measures
from tessavox.mesh_filters import target_face_count

from volumes import smooth_noise, sphere, torus

SURFACES = {
    "sphere": lambda: sphere(40),
    "torus": lambda: torus(48),
    "blobs": lambda: torch.nn.functional.pad(smooth_noise((44, 44, 44), 3) - 0.5, (2,) * 6, value=1.0),
}


def mesh_of(name):
    vertices, faces = tessavox.marching_cubes(SURFACES[name]().numpy())
    assert is_closed(faces)
    return vertices, faces


@pytest.mark.parametrize("iterations", [1, 10, 40])
@pytest.mark.parametrize("name", SURFACES)
def test_smoothing_keeps_volume_and_closedness(name, iterations):
    vertices, faces = mesh_of(name)
    smoothed = tessavox.smooth_mesh(vertices, faces, iterations)
    before, after = surface_measures(vertices, faces), surface_measures(smoothed, faces)
    assert after.enclosed_volume == pytest.approx(before.enclosed_volume, rel=0.01)
    assert after.enclosed_volume > 0 and is_closed(faces)
    # The terracing goes: the area shrinks towards the smooth surface's.
    assert after.area < before.area
    assert smoothed.dtype == vertices.dtype and smoothed.shape == vertices.shape


def test_smoothing_takes_the_terraces_off_a_masked_ball():
    # A mask meshed at 0.5 has the grid's steps; smoothing brings the
    # vertices closer to one distance from the centre.
    centre = (40 - 1) / 2
    vertices, faces = tessavox.marching_cubes((sphere(40) < 0).numpy(), 0.5)

    def spread(v):
        return np.linalg.norm(v.astype(np.float64) - centre, axis=1).std()

    assert spread(tessavox.smooth_mesh(vertices, faces, 10)) < 0.5 * spread(vertices)


@pytest.mark.parametrize("target", [0.5, 0.1, 2000], ids=lambda t: f"target {t}")
@pytest.mark.parametrize("name", SURFACES)
def test_decimation_reaches_its_target_closed_and_outward(name, target):
    vertices, faces = mesh_of(name)
    wanted = target if isinstance(target, int) else round(target * len(faces))
    decimated, decimated_faces = tessavox.decimate_mesh(vertices, faces, target)
    assert abs(len(decimated_faces) - wanted) <= 0.01 * wanted
    assert is_closed(decimated_faces)
    before, after = surface_measures(vertices, faces), surface_measures(decimated, decimated_faces)
    assert after.enclosed_volume == pytest.approx(before.enclosed_volume, rel=0.05)
    assert decimated.dtype == vertices.dtype and decimated_faces.dtype == np.int64


@pytest.mark.parametrize("name", SURFACES)
def test_smoothing_then_decimation_stay_closed(name):
    vertices, faces = mesh_of(name)
    vertices = tessavox.smooth_mesh(vertices, faces, 5)
    decimated, decimated_faces = tessavox.decimate_mesh(vertices, faces, 0.2)
    assert is_closed(decimated_faces) and surface_measures(decimated, decimated_faces).enclosed_volume > 0


@pytest.mark.parametrize(
    "target, face_count, expected", [(0.5, 101, 50), (1.0, 7, 7), (1, 7, 7), (2, 7, 2), (10, 7, 7), (1e-9, 7, 1)]
)
def test_target_face_count(target, face_count, expected):
    assert target_face_count(target, face_count) == expected


@pytest.mark.parametrize(
    "target, error", [(0.0, ValueError), (1.5, ValueError), (0, ValueError), (True, TypeError), ("half", TypeError)]
)
def test_decimation_refuses_targets(target, error):
    vertices, faces = mesh_of("sphere")
    with pytest.raises(error):
        tessavox.decimate_mesh(vertices, faces, target)


def test_smoothing_leaves_vertices_no_face_uses():
    vertices, faces = mesh_of("sphere")
    # Unused vertices at the start shift every index; one more at the end.
    spare = np.full((2, 3), 7.0, dtype=vertices.dtype)
    padded = np.concatenate([spare, vertices, spare[:1]])
    smoothed = tessavox.smooth_mesh(padded, faces + 2, 5)
    assert np.array_equal(smoothed[[0, 1, -1]], padded[[0, 1, -1]])
    assert np.array_equal(smoothed[2:-1], tessavox.smooth_mesh(vertices, faces, 5))


@pytest.mark.parametrize("target", [1, 1.0], ids=["int 1", "float 1.0"])
def test_a_target_of_one_keeps_the_mesh(target):
    vertices, faces = mesh_of("sphere")
    kept_vertices, kept_faces = tessavox.decimate_mesh(vertices, faces, target)
    assert np.array_equal(kept_vertices, vertices) and np.array_equal(kept_faces, faces)


@pytest.mark.parametrize("faces", [[[0, 1, 3]], [[0, -1, 2]]], ids=["index past the end", "negative index"])
@pytest.mark.parametrize("call", ["smooth_mesh", "decimate_mesh"])
def test_filters_refuse_faces_outside_the_vertices(call, faces):
    vertices = np.eye(3)
    arguments = (1,) if call == "smooth_mesh" else (0.5,)
    with pytest.raises(ValueError, match="faces must index the 3 vertices"):
        getattr(tessavox, call)(vertices, np.array(faces), *arguments)
