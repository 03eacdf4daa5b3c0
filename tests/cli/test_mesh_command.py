"""What ``tessavox mesh`` reports and in which dtype it meshes, run in this
process over .npy files."""

import numpy as np
import pytest
import trimesh

import tessavox
import tessavox.cli
from tessavox.cli.formats import read_volume

from volumes import BALL, OPEN_OR_CLOSED, sphere


def reported(capsys, volume, tmp_path, *options):
    """What ``tessavox mesh`` prints for ``volume``, written to tmp_path/out.ply."""
    np.save(tmp_path / "volume.npy", volume)
    assert tessavox.cli.main(["mesh", str(tmp_path / "volume.npy"), "-o", str(tmp_path / "out.ply"), *options]) == 0
    return capsys.readouterr().out


@pytest.mark.parametrize("name", OPEN_OR_CLOSED)
def test_reports_open_or_closed_by_the_library_convention(capsys, tmp_path, name):
    make, level, inside, closed = OPEN_OR_CLOSED[name]
    stdout = reported(capsys, make().numpy(), tmp_path, "--level", str(level), "--inside", inside)
    assert ("enclosed volume" in stdout) == closed
    assert ("open where the object meets the volume's border" in stdout) == (not closed)


@pytest.mark.parametrize("inside, hinted", [("below", False), ("above", True)])
def test_an_inside_out_surface_names_the_other_inside(capsys, tmp_path, inside, hinted):
    # A signed distance: the ball is where samples are below 0.
    stdout = reported(capsys, sphere((24, 24, 24)).numpy(), tmp_path, "--inside", inside)
    assert "enclosed volume" in stdout
    assert ("use --inside below" in stdout) == hinted


# Element types of volume files; masks (bool) as well, which the command line
# takes as numbers.
FILE_DTYPES = ["uint8", "int16", "float16", "bool", "float32", "int32", "uint32", "int64", ">i4", "float64"]


@pytest.mark.parametrize("file_dtype", FILE_DTYPES)
def test_reads_samples_in_the_library_compute_dtype(tmp_path, file_dtype):
    volume = (sphere(**BALL).numpy() < 0).astype(file_dtype)
    np.save(tmp_path / "volume.npy", volume)
    samples = read_volume(tmp_path / "volume.npy").samples
    numbers = volume.astype(np.uint8) if file_dtype == "bool" else volume
    assert samples.dtype == tessavox.marching_cubes(numbers, 0.5)[0].dtype
    np.testing.assert_array_equal(samples, volume)


def test_meshes_wide_integers_without_rounding_them(capsys, tmp_path):
    # 2**24 + 1 has no float32: rounded, the outer ball would reach the level too.
    outer = sphere(**BALL).numpy() < 0
    inner = sphere(**{**BALL, "radius": 2.0}).numpy() < 0
    volume = np.where(outer, 2**24, 0).astype(np.int32) + inner.astype(np.int32)
    level = 2**24 + 0.75
    vertices, faces = tessavox.marching_cubes(volume, level, inside="above")
    rounded = tessavox.marching_cubes(volume.astype(np.float32), level, inside="above")
    assert len(faces) > 0 and len(faces) != len(rounded[1])

    stdout = reported(capsys, volume, tmp_path, "--level", str(level), "--inside", "above")
    assert f"{len(vertices)} vertices, {len(faces)} faces" in stdout
    written = trimesh.load(tmp_path / "out.ply", process=False)
    np.testing.assert_array_equal(written.faces, faces)
    np.testing.assert_allclose(written.vertices, vertices, rtol=1e-7)
    assert vertices.dtype == np.float64
