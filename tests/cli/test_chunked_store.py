"""``tessavox mesh`` of a zarr store: meshed block by block on Dask, in this
process (the threaded scheduler)."""

import numpy as np
import pytest
import trimesh

import tessavox
import tessavox.cli

from volumes import sphere

zarr = pytest.importorskip("zarr")
pytest.importorskip("dask")
pytest.importorskip("distributed")


@pytest.fixture
def store(tmp_path):
    """A zarr store of a sphere in 8^3 chunks, and its samples."""
    volume = sphere((20, 18, 19)).numpy()
    array = zarr.open(str(tmp_path / "scan.zarr"), mode="w", shape=volume.shape, chunks=(8, 8, 8), dtype="float32")
    array[:] = volume
    return tmp_path / "scan.zarr", volume


@pytest.mark.parametrize("options", [[], ["--block", "6", "--workers", "2", "--normals"]])
def test_a_store_is_meshed_into_one_ply(capsys, tmp_path, store, options):
    path, volume = store
    output = tmp_path / "scan.ply"
    assert tessavox.cli.main(["mesh", str(path), "-o", str(output), "--spacing", "0.5,1,2", *options]) == 0
    stdout = capsys.readouterr().out
    vertices, faces, *_ = tessavox.marching_cubes(volume, 0.0, spacing=(0.5, 1.0, 2.0))
    blocks = 27 if not options else 36
    assert f"{len(vertices)} vertices, {len(faces)} faces" in stdout
    assert f"in {blocks} blocks on " in stdout and "the largest:" in stdout and "peak memory per worker" in stdout
    assert "enclosed volume" in stdout
    mesh = trimesh.load(output, process=False)
    assert len(mesh.vertices) == len(vertices) and len(mesh.faces) == len(faces)
    np.testing.assert_array_equal(np.unique(np.asarray(mesh.vertices), axis=0), np.unique(vertices, axis=0))


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--largest"], "--largest: not available for a chunked store"),
        (["--level", "otsu"], "at one level, given as a number"),
        (["-o", "{tmp}/scan.obj"], "written as one .ply file"),
        (["--device", "cuda"], "on the workers' CPUs"),
    ],
)
def test_whole_volume_options_are_refused_for_a_store(capsys, tmp_path, store, options, message):
    path, _ = store
    arguments = [a.replace("{tmp}", str(tmp_path)) for a in options]
    if "-o" not in arguments:
        arguments += ["-o", str(tmp_path / "scan.ply")]
    with pytest.raises(SystemExit) as exit_status:
        tessavox.cli.main(["mesh", str(path), *arguments])
    assert exit_status.value.code == 2
    assert message in capsys.readouterr().err


def a_closed_port():
    """A local port where nothing listens."""
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize(
    ("scheduler", "message"),
    [
        ("thread", "--scheduler thread: must be threads, processes or a Dask scheduler's address"),
        ("tls://127.0.0.1:8786", "tls:// needs certificates in Dask's configuration"),
        ("tcp://127.0.0.1:{port}", "no Dask scheduler answered within 1 s"),
    ],
)
def test_scheduler_mistakes_are_one_line(capsys, monkeypatch, tmp_path, store, scheduler, message):
    from tessavox.cli import chunked_mesh

    monkeypatch.setattr(chunked_mesh, "SCHEDULER_TIMEOUT", 1)
    path, _ = store
    scheduler = scheduler.replace("{port}", str(a_closed_port()))
    with pytest.raises(SystemExit) as exit_status:
        tessavox.cli.main(["mesh", str(path), "-o", str(tmp_path / "scan.ply"), "--scheduler", scheduler])
    error = capsys.readouterr().err
    assert exit_status.value.code == 2
    assert message in error and error.count("\n") == 1
    assert not (tmp_path / "scan.ply").exists()


def test_block_options_are_refused_for_a_volume_read_whole(capsys, tmp_path):
    np.save(tmp_path / "volume.npy", sphere((8, 8, 8)).numpy())
    with pytest.raises(SystemExit):
        tessavox.cli.main(["mesh", str(tmp_path / "volume.npy"), "-o", str(tmp_path / "out.ply"), "--block", "4"])
    assert "--block: for a chunked store (.zarr) only" in capsys.readouterr().err


def test_an_unreadable_store_is_one_line(capsys, tmp_path):
    (tmp_path / "broken.zarr").mkdir()
    (tmp_path / "broken.zarr" / "zarr.json").write_text("{not json")
    with pytest.raises(SystemExit):
        tessavox.cli.main(["mesh", str(tmp_path / "broken.zarr"), "-o", str(tmp_path / "out.ply")])
    error = capsys.readouterr().err
    assert "broken.zarr: cannot read a zarr array there" in error and error.count("\n") == 1


def surface_line(stdout):
    return next(line for line in stdout.splitlines() if line.startswith("surface"))


# level, inside: the ball closed, the ball inside out, the ball past the border
SURFACES = {"closed": ("0", "below"), "inside out": ("0", "above"), "open": ("5", "below")}


@pytest.mark.parametrize("level, inside", SURFACES.values(), ids=SURFACES.keys())
def test_a_store_reports_its_surface_as_the_volume_read_whole(capsys, tmp_path, store, level, inside):
    path, volume = store
    np.save(tmp_path / "scan.npy", volume)
    options = ["-o", str(tmp_path / "scan.ply"), "--level", level, "--inside", inside]
    lines = []
    for source in (path, tmp_path / "scan.npy"):
        assert tessavox.cli.main(["mesh", str(source), *options]) == 0
        lines.append(surface_line(capsys.readouterr().out))
    assert lines[0] == lines[1]


def ignores_ctrl_c(pid):
    """Whether the process ignores SIGINT, from the kernel's record of it."""
    import signal

    with open(f"/proc/{pid}/status") as status:
        ignored = next(line for line in status if line.startswith("SigIgn:")).split()[1]
    return bool(int(ignored, 16) >> (signal.SIGINT - 1) & 1)


def test_ctrl_c_stops_the_workers_in_one_line(tmp_path):
    """Ctrl-C reaches the whole process group, as from a terminal, while the
    worker processes mesh."""
    import os
    import signal
    import subprocess
    import sys
    import time

    volume = sphere((96, 96, 96)).numpy()
    array = zarr.open(str(tmp_path / "big.zarr"), mode="w", shape=volume.shape, chunks=(8, 8, 8), dtype="float32")
    array[:] = volume
    command = [sys.executable, "-m", "tessavox", "mesh", str(tmp_path / "big.zarr"), "-o", str(tmp_path / "big.ply")]
    run = subprocess.Popen(
        [*command, "--scheduler", "processes", "--workers", "2"],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        start_new_session=True,
        # As from a terminal, whatever this run inherited (a shell's
        # background job starts with Ctrl-C ignored).
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert run.stdout.readline().startswith("input")
    # Ctrl-C is ignored while the workers start (so that they inherit that);
    # it is sent once the process answers it again, as the workers mesh.
    deadline = time.monotonic() + 60
    while not ignores_ctrl_c(run.pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    while ignores_ctrl_c(run.pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.5)
    os.killpg(run.pid, signal.SIGINT)
    _, error = run.communicate(timeout=60)
    assert run.returncode == 130 and error.strip() == "interrupted"
    assert sorted(os.listdir(tmp_path)) == ["big.zarr"]


@pytest.fixture
def ome_image(tmp_path, store):
    """The store's samples as level 0 of an OME-Zarr image, placed by its metadata."""
    _, volume = store
    group = zarr.open_group(str(tmp_path / "image.zarr"), mode="w")
    group.create_array("0", shape=volume.shape, chunks=(8, 8, 8), dtype="float32")[:] = volume
    transformations = [{"type": "scale", "scale": [2.0, 1.0, 0.5]}, {"type": "translation", "translation": [3, 0, 0]}]
    axes = [{"name": name, "type": "space"} for name in "zyx"]
    datasets = [{"path": "0", "coordinateTransformations": transformations}]
    group.attrs["multiscales"] = [{"version": "0.4", "axes": axes, "datasets": datasets}]
    return tmp_path / "image.zarr", volume


@pytest.mark.parametrize(
    ("options", "spacing", "placed"),
    [
        ([], (0.5, 1.0, 2.0), "placed   spacing 0.5, 1, 2, origin 0, 0, 3 (x, y, z), from OME-Zarr level 0\n"),
        (
            ["--spacing", "1,1,1"],
            (1.0, 1.0, 1.0),
            "placed   spacing 1, 1, 1, origin 0, 0, 3 (x, y, z), from OME-Zarr level 0; "
            "--spacing overrules the metadata's 0.5, 1, 2\n",
        ),
    ],
)
def test_an_ome_zarr_image_is_meshed_by_its_root(capsys, tmp_path, ome_image, options, spacing, placed):
    path, volume = ome_image
    output = tmp_path / "image.ply"
    assert tessavox.cli.main(["mesh", str(path), "-o", str(output), *options]) == 0
    assert placed in capsys.readouterr().out
    vertices, _ = tessavox.marching_cubes(volume, 0.0, spacing=spacing, origin=(0.0, 0.0, 3.0))
    mesh = trimesh.load(output, process=False)
    np.testing.assert_array_equal(np.unique(np.asarray(mesh.vertices, np.float32), axis=0), np.unique(vertices, axis=0))


def test_scale_is_refused_for_a_store_without_levels(capsys, tmp_path, store):
    path, _ = store
    with pytest.raises(SystemExit):
        tessavox.cli.main(["mesh", str(path), "-o", str(tmp_path / "scan.ply"), "--scale", "1"])
    assert "--scale 1: for an OME-Zarr image only" in capsys.readouterr().err
