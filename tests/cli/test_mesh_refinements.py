"""The options of ``tessavox mesh`` that choose levels and refine the mesh:
--level otsu|pNN and several levels, --largest, --min-component-size,
--smooth, --decimate, --values; run in this process over .npy files, the
files read back by trimesh and compared with the library."""

import numpy as np
import pytest
import scipy.ndimage
import trimesh

import tessavox
import tessavox.cli
from tessavox.levels import resolve_level
from tessavox.mesh import is_closed

from volumes import closed_noise, coordinates, smooth_noise


def two_balls(n=36):
    """A 0-255 scan of a large and a small ball, apart: bright inside, fading
    to 0 over a few samples outside."""
    x, y, z = (a.numpy() for a in coordinates(n))
    large = np.sqrt((x - 12) ** 2 + (y - 13) ** 2 + (z - 14) ** 2) - 8.5
    small = np.sqrt((x - 27) ** 2 + (y - 26) ** 2 + (z - 25) ** 2) - 4.5
    return np.clip(128 - 40 * np.minimum(large, small), 0, 255).astype(np.float32)


def run(capsys, tmp_path, volume, *options, output="out.ply"):
    """``tessavox mesh`` over ``volume``: what it prints."""
    np.save(tmp_path / "volume.npy", volume)
    argv = ["mesh", str(tmp_path / "volume.npy"), "-o", str(tmp_path / output), "--inside", "above", *options]
    assert tessavox.cli.main([str(a) for a in argv]) == 0
    return capsys.readouterr().out


def load(path):
    return trimesh.load(path, process=False)


@pytest.mark.parametrize("level, method", [("otsu", {}), ("p95", {"method": "percentile", "percentile": 95})])
def test_level_from_the_samples(capsys, tmp_path, level, method):
    volume = two_balls()
    stdout = run(capsys, tmp_path, volume, "--level", level)
    expected_level = tessavox.suggest_level(volume, **method)
    assert f"level    {level} of the samples: {expected_level:g}" in stdout
    vertices, faces = tessavox.marching_cubes(volume, expected_level, inside="above")
    written = load(tmp_path / "out.ply")
    np.testing.assert_array_equal(written.faces, faces)
    np.testing.assert_array_equal(written.vertices, vertices)


def test_several_levels_write_one_file_each(capsys, tmp_path):
    volume = smooth_noise((20, 21, 22), 1).numpy()
    levels = ["0.3", "otsu", "p60"]
    options = [item for level in levels for item in ("--level", level)]
    stdout = run(capsys, tmp_path, volume, *options, "--preview", tmp_path / "picture.png")
    for level in levels:
        value = resolve_level(float(level) if level[0].isdigit() else level, volume)
        vertices, faces = tessavox.marching_cubes(volume, value, inside="above")
        written = load(tmp_path / f"out-level-{level}.ply")
        np.testing.assert_array_equal(written.faces, faces)
        assert f"out-level-{level}.ply" in stdout
        assert (tmp_path / f"picture-level-{level}.png").is_file()
    assert not (tmp_path / "out.ply").exists()


def test_the_same_level_twice_is_refused(capfd, tmp_path):
    np.save(tmp_path / "v.npy", two_balls())
    with pytest.raises(SystemExit):
        tessavox.cli.main(
            ["mesh", str(tmp_path / "v.npy"), "-o", str(tmp_path / "o.ply"), "--level", "1", "--level", "1"]
        )
    assert "each level once" in capfd.readouterr().err


@pytest.mark.parametrize(
    "options, pieces",
    [(["--largest"], 1), (["--min-component-size", "100"], 2), (["--min-component-size", "2000"], 1)],
    ids=["largest", "both_balls", "large_ball_only"],
)
def test_components(capsys, tmp_path, options, pieces):
    volume = two_balls()
    stdout = run(capsys, tmp_path, volume, "--level", "otsu", *options)
    assert "parts    2 connected" in stdout
    vertices, faces = tessavox.marching_cubes(volume, tessavox.suggest_level(volume), inside="above")
    sizes = tessavox.mesh_components(faces).sizes
    written = load(tmp_path / "out.ply")
    assert len(written.faces) == sizes[:pieces].sum()
    assert is_closed(written.faces) and "enclosed volume" in stdout


def test_smoothing_and_decimation(capsys, tmp_path):
    volume = two_balls()
    stdout = run(
        capsys, tmp_path, volume, "--level", "otsu", "--largest", "--smooth", "5", "--decimate", "0.25", "--normals"
    )
    vertices, faces = tessavox.marching_cubes(volume, tessavox.suggest_level(volume), inside="above")
    vertices, faces, _ = tessavox.keep_components(vertices, faces, largest=True)
    smoothed = tessavox.smooth_mesh(vertices, faces, 5)
    expected_vertices, expected_faces = tessavox.decimate_mesh(smoothed, faces, 0.25)
    written = load(tmp_path / "out.ply")
    np.testing.assert_array_equal(written.faces, expected_faces)
    np.testing.assert_allclose(written.vertices, expected_vertices)
    assert is_closed(written.faces) and "enclosed volume" in stdout
    # Normals are those of the faces now, pointing out of the ball.
    outward = np.einsum("ij,ij->i", written.vertex_normals, written.vertices - written.vertices.mean(axis=0))
    assert (outward > 0).all()
    assert "smooth   5 Taubin passes" in stdout and f"decimate {len(expected_vertices)} vertices" in stdout


def test_decimation_to_a_face_count(capsys, tmp_path):
    stdout = run(capsys, tmp_path, two_balls(), "--level", "otsu", "--decimate", "500")
    assert abs(len(load(tmp_path / "out.ply").faces) - 500) <= 5
    assert "short of" not in stdout


def test_decimation_says_when_it_stops_short(capsys, tmp_path):
    # The mesh of a mask has its vertices a hair from the samples, where
    # fast-simplification stops collapsing long before the target.
    mask = (two_balls() > 128).astype(np.uint8)
    stdout = run(capsys, tmp_path, mask, "--level", "0.99", "--decimate", "500")
    faces = len(load(tmp_path / "out.ply").faces)
    assert faces > 505 and f"stopped at {faces} faces, short of the 500 asked for" in stdout


@pytest.mark.parametrize("target", ["1", "1.0"])
def test_a_decimation_target_of_one_keeps_the_mesh(capsys, tmp_path, target):
    run(capsys, tmp_path, two_balls(), "--level", "otsu", output="plain.ply")
    run(capsys, tmp_path, two_balls(), "--level", "otsu", "--decimate", target)
    assert len(load(tmp_path / "out.ply").faces) == len(load(tmp_path / "plain.ply").faces)


def test_a_decimation_that_leaves_no_face_is_refused(capfd, tmp_path):
    # A share that rounds to one face of a small ball, which fast-simplification
    # collapses to none.
    x, y, z = (a.numpy() for a in coordinates(12))
    np.save(tmp_path / "volume.npy", np.sqrt((x - 5.5) ** 2 + (y - 5.5) ** 2 + (z - 5.5) ** 2) - 3)
    argv = ["mesh", str(tmp_path / "volume.npy"), "-o", str(tmp_path / "out.ply")]
    with pytest.raises(SystemExit) as exit:
        tessavox.cli.main([*argv, "--decimate", "0.00001"])
    assert exit.value.code == 2
    assert "--decimate 1e-05 left no face of the 380" in capfd.readouterr().err
    assert not (tmp_path / "out.ply").exists()


def test_decimation_that_opens_a_closed_surface_is_reported(capsys, tmp_path):
    # Random samples give parts of the surface that touch at vertices, which
    # fast-simplification joins.
    volume = closed_noise(24, 4).numpy()
    stdout = run(capsys, tmp_path, volume, "--inside", "below", "--decimate", "0.25")
    assert not is_closed(load(tmp_path / "out.ply").faces)
    assert "no longer closed: decimation" in stdout and "meets the volume's border" not in stdout


def ply_values(path):
    return load(path).metadata["_ply_raw"]["vertex"]["data"]


@pytest.mark.parametrize("refine", [[], ["--smooth", "3"]], ids=["as_meshed", "smoothed"])
def test_values_become_a_vertex_property(capsys, tmp_path, refine):
    volume = two_balls()
    values = (smooth_noise(volume.shape, 2).numpy() * 1000).astype(np.float32)
    np.save(tmp_path / "values.npy", values)
    stdout = run(capsys, tmp_path, volume, "--level", "otsu", "--values", tmp_path / "values.npy", *refine)
    assert "with values" in stdout
    written = ply_values(tmp_path / "out.ply")
    vertices, _, at_vertices = tessavox.marching_cubes(
        volume, tessavox.suggest_level(volume), inside="above", values=values
    )
    if not refine:
        np.testing.assert_array_equal(written["value"], at_vertices)
    else:
        # Read again at the moved vertices, trilinearly.
        mesh = load(tmp_path / "out.ply")
        expected = scipy.ndimage.map_coordinates(values, mesh.vertices[:, ::-1].T, order=1)
        np.testing.assert_allclose(written["value"], expected, rtol=1e-4, atol=1e-2)


@pytest.mark.parametrize(
    "values_file, output, message",
    [("values.npy", "out.obj", "written into .ply files only"), ("small.npy", "out.ply", "is not the input's")],
    ids=["not_ply", "another_shape"],
)
def test_values_refusals(capfd, tmp_path, values_file, output, message):
    np.save(tmp_path / "v.npy", two_balls())
    np.save(tmp_path / "values.npy", two_balls())
    np.save(tmp_path / "small.npy", np.zeros((3, 3, 3)))
    argv = ["mesh", tmp_path / "v.npy", "-o", tmp_path / output, "--level", "otsu", "--values", tmp_path / values_file]
    with pytest.raises(SystemExit):
        tessavox.cli.main([str(a) for a in argv])
    assert message in capfd.readouterr().err
    assert not (tmp_path / output).exists()
