"""The command line, run as a user runs it: a subprocess over volume files of
every format, with the files it writes read back by trimesh."""

import fcntl
import os
import pty
import re
import struct
import subprocess
import sys
import termios
from importlib import metadata

import nibabel
import numpy as np
import pytest
import tifffile
import torch
import trimesh

import tessavox
import tessavox._C
from tessavox.cli.info import OPTIONAL_PACKAGES

from child import run_python
from volumes import sphere

CENTER, RADIUS = np.array([9.3, 7.6, 11.2]), 5.5  # (x, y, z) in samples, off-centre on purpose
SHAPE = (22, 16, 19)  # (nz, ny, nx): every axis a different length


def ball_distance():
    """Distance to the ball's surface, negative inside, on a (z, y, x) grid."""
    return sphere(SHAPE, RADIUS, CENTER, dtype=torch.float64).numpy()


def run_cli(*args, cwd):
    """``python -m tessavox ARGS`` in ``cwd``, away from the source tree,
    which ``-m`` would otherwise import instead of the installed package."""
    return subprocess.run(
        [sys.executable, "-m", "tessavox", *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=os.environ.copy(),
        timeout=600,
    )


def load_mesh(path):
    loaded = trimesh.load(path, process=False)
    if isinstance(loaded, trimesh.Scene):
        (loaded,) = loaded.geometry.values()
    return loaded


def printed_measures(stdout):
    area = float(re.search(r"area ([-\d.e+]+)", stdout).group(1))
    enclosed = re.search(r"enclosed volume ([-\d.e+]+)", stdout)
    return area, float(enclosed.group(1)) if enclosed else None


# Index (x, y, z) to world: a rotation about z by 30 degrees, x mirrored,
# anisotropic spacing and a shift, as a NIfTI header can hold.
_turn = np.deg2rad(30)
MIRRORED_AFFINE = np.array(
    [
        [-np.cos(_turn) * 1.5, -np.sin(_turn) * 0.8, 0.0, 40.0],
        [-np.sin(_turn) * 1.5, np.cos(_turn) * 0.8, 0.0, -12.0],
        [0.0, 0.0, 2.0, 5.0],
        [0.0, 0.0, 0.0, 1.0],
    ]
)
AXIS_AFFINE = np.array([[2.0, 0, 0, -30.0], [0, 3.0, 0, 4.5], [0, 0, 0.5, 100.0], [0, 0, 0, 1]])


def _affine(spacing, origin):
    affine = np.diag([*spacing, 1.0])
    affine[:3, 3] = origin
    return affine


def _save_nifti(path, distance, affine, trailing=()):
    # NIfTI arrays are indexed (i, j, k) = (x, y, z), then any further axes.
    samples = distance.transpose(2, 1, 0).astype(np.float32).reshape(*distance.shape[::-1], *trailing)
    nibabel.save(nibabel.Nifti1Image(samples, affine), path)


def _save_mgh(path, distance, affine):
    nibabel.save(nibabel.MGHImage(distance.transpose(2, 1, 0).astype(np.float32), affine), path)


# name, file, how to write it, extra options, index-to-world affine, how far a
# vertex may lie from the ball's surface (in samples)
INPUTS = [
    (
        "npy",
        "ball.npy",
        lambda p, d: np.save(p, d),
        ["--spacing", "0.5,1,2", "--origin", "10,20,30"],
        _affine((0.5, 1, 2), (10, 20, 30)),
        0.05,
    ),
    (
        "npz_key",
        "balls.npz",
        lambda p, d: np.savez(p, empty=np.zeros(SHAPE), ball=d.astype(np.float32)),
        ["--key", "ball", "--spacing", "0.25"],
        _affine((0.25,) * 3, (0, 0, 0)),
        0.05,
    ),
    ("nifti_gz", "ball.nii.gz", lambda p, d: _save_nifti(p, d, AXIS_AFFINE), [], AXIS_AFFINE, 0.05),
    (
        "nifti_xyz1",
        "ball.nii",
        lambda p, d: _save_nifti(p, d, AXIS_AFFINE, trailing=(1,)),
        [],
        AXIS_AFFINE,
        0.05,
    ),
    ("nifti_rotated_mirrored", "ball.nii", lambda p, d: _save_nifti(p, d, MIRRORED_AFFINE), [], MIRRORED_AFFINE, 0.05),
    ("mgz_rotated_mirrored", "ball.mgz", lambda p, d: _save_mgh(p, d, MIRRORED_AFFINE), [], MIRRORED_AFFINE, 0.05),
    (
        "nifti_spacing_overridden",
        "ball.nii",
        lambda p, d: _save_nifti(p, d, MIRRORED_AFFINE),
        ["--spacing", "1", "--origin", "0"],
        np.eye(4),
        0.05,
    ),
    ("tiff_stack", "ball.tif", lambda p, d: tifffile.imwrite(p, d.astype(np.float32)), [], np.eye(4), 0.05),
    (
        "raw_mask",
        "ball.raw",
        lambda p, d: ((d < 0) * 200).astype(np.uint8).tofile(p),
        ["--shape", *SHAPE, "--dtype", "uint8", "--level", "100", "--inside", "above"],
        np.eye(4),
        0.55,
    ),
]


@pytest.mark.parametrize("name, file_name, write, options, affine, tolerance", INPUTS, ids=[c[0] for c in INPUTS])
def test_meshes_each_input_format_where_the_file_places_it(
    tmp_path, name, file_name, write, options, affine, tolerance
):
    source, output = tmp_path / file_name, tmp_path / "ball.ply"
    write(source, ball_distance())
    run = run_cli("mesh", source, "-o", output, *options, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""  # not a terminal: no progress bars

    mesh = load_mesh(output)
    assert f"{len(mesh.vertices)} vertices, {len(mesh.faces)} faces" in run.stdout
    # Back in sample coordinates, every vertex lies on the ball's surface.
    index = (np.c_[mesh.vertices, np.ones(len(mesh.vertices))] @ np.linalg.inv(affine).T)[:, :3]
    assert np.abs(np.linalg.norm(index - CENTER, axis=1) - RADIUS).max() < tolerance
    # Outward winding, also where the header mirrors an axis.
    scale = abs(np.linalg.det(affine[:3, :3]))
    assert mesh.volume == pytest.approx(4 / 3 * np.pi * RADIUS**3 * scale, rel=0.04 if tolerance < 0.5 else 0.15)
    area, enclosed = printed_measures(run.stdout)
    assert area == pytest.approx(mesh.area, rel=1e-5)
    assert enclosed == pytest.approx(mesh.volume, rel=1e-5)
    for phase in ("read", "mesh", "write"):
        assert re.search(rf"{phase} \d+\.\d\d s", run.stdout)


FORMATS = [(".ply", True), (".obj", True), (".glb", True), (".stl", False)]


@pytest.mark.parametrize("suffix, holds_normals", FORMATS, ids=[f[0][1:] for f in FORMATS])
def test_writes_the_library_mesh_in_each_output_format(tmp_path, suffix, holds_normals):
    distance = ball_distance().astype(np.float32)
    np.save(tmp_path / "ball.npy", distance)
    output = tmp_path / f"ball{suffix}"
    run = run_cli("mesh", tmp_path / "ball.npy", "-o", output, "--normals", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    vertices, faces, normals = tessavox.marching_cubes(distance, 0.0, normals=True)

    mesh = load_mesh(output)
    if suffix == ".stl":  # one record per triangle, no shared vertices
        np.testing.assert_array_equal(mesh.vertices[mesh.faces], vertices[faces])
        return
    np.testing.assert_allclose(mesh.vertices, vertices, rtol=0, atol=1e-6)
    np.testing.assert_array_equal(mesh.faces, faces)
    assert "with normals" in run.stdout
    np.testing.assert_allclose(mesh.vertex_normals, normals, atol=1e-6)
    assert (np.einsum("ij,ij->i", mesh.vertex_normals, mesh.vertices - CENTER) > 0).all()


def test_ply_holds_float32_vertices_exactly(tmp_path):
    distance = ball_distance().astype(np.float32)
    np.save(tmp_path / "ball.npy", distance)
    assert run_cli("mesh", tmp_path / "ball.npy", "-o", tmp_path / "ball.ply", cwd=tmp_path).returncode == 0
    vertices, faces = tessavox.marching_cubes(distance, 0.0)
    mesh = load_mesh(tmp_path / "ball.ply")
    np.testing.assert_array_equal(mesh.vertices, vertices)
    np.testing.assert_array_equal(mesh.faces, faces)


def test_open_surface_and_empty_mesh_are_reported(tmp_path):
    cut = ball_distance()
    cut[:, :, :5] = -1.0  # inside samples on the x = 0 face: the surface stays open there
    np.save(tmp_path / "cut.npy", cut)
    run = run_cli("mesh", tmp_path / "cut.npy", "-o", tmp_path / "cut.ply", cwd=tmp_path)
    assert run.returncode == 0 and "open where the object meets the volume's border" in run.stdout

    np.save(tmp_path / "flat.npy", np.full(SHAPE, 3.0))
    run = run_cli(
        "mesh",
        tmp_path / "flat.npy",
        "-o",
        tmp_path / "flat.obj",
        "--preview",
        tmp_path / "flat.png",
        "--allow-empty",
        cwd=tmp_path,
    )
    assert run.returncode == 0, run.stderr
    assert "0 vertices, 0 faces" in run.stdout and "every finite sample is 3" in run.stdout
    assert (tmp_path / "flat.obj").exists() and not (tmp_path / "flat.png").exists()


def _bad_inputs(tmp_path):
    np.save(tmp_path / "flat.npy", np.zeros((4, 4)))
    np.save(tmp_path / "complex.npy", np.zeros((3, 3, 3), dtype=np.complex64))
    np.save(tmp_path / "empty.npy", np.zeros((0, 3, 3), dtype=np.float32))
    np.savez(tmp_path / "two.npz", a=np.zeros((3, 3, 3)), b=np.zeros((3, 3, 3)))
    np.save(tmp_path / "ok.npy", ball_distance())
    (tmp_path / "garbage.npy").write_bytes(b"not an array at all")
    (tmp_path / "volume.dat").write_bytes(bytes(100))
    nibabel.save(nibabel.Nifti1Image(np.zeros((3, 3, 3, 2), np.float32), np.eye(4)), tmp_path / "4d.nii")
    (tmp_path / "folder.ply").mkdir()
    (tmp_path / "full.ply").symlink_to("/dev/full")


# options after "tessavox"; a fragment of the one-line message
BAD = [
    ("missing_input", ["mesh", "nothing.npy", "-o", "out.ply"], "nothing.npy: no such file"),
    ("input_is_a_folder", ["mesh", ".", "-o", "out.ply"], "a folder without a DICOM series"),
    ("unknown_format", ["mesh", "volume.dat", "-o", "out.ply"], "unknown format"),
    (
        "raw_size_mismatch",
        ["mesh", "volume.dat", "-o", "out.ply", "--shape", "4", "5", "6", "--dtype", "uint8"],
        "holds 100 bytes, but --shape 4 5 6 of uint8 needs 120",
    ),
    ("raw_without_dtype", ["mesh", "volume.dat", "-o", "out.ply", "--shape", "4", "5", "5"], "needs both"),
    (
        "raw_bad_dtype",
        ["mesh", "volume.dat", "-o", "out.ply", "--shape", "4", "5", "5", "--dtype", "float17"],
        "not a numpy element type",
    ),
    ("not_3d", ["mesh", "flat.npy", "-o", "out.ply"], "must be 3-D, got shape (4, 4)"),
    ("not_3d_nifti", ["mesh", "4d.nii", "-o", "out.ply"], "must be 3-D, got shape (3, 3, 3, 2)"),
    ("no_samples", ["mesh", "empty.npy", "-o", "out.ply"], "holds no samples, shape (0, 3, 3)"),
    ("complex_samples", ["mesh", "complex.npy", "-o", "out.ply"], "samples of type complex64"),
    ("corrupt_npy", ["mesh", "garbage.npy", "-o", "out.ply"], "garbage.npy: not a numpy array"),
    ("npz_needs_key", ["mesh", "two.npz", "-o", "out.ply"], "holds 2 arrays (a, b); choose one with --key"),
    ("npz_unknown_key", ["mesh", "two.npz", "-o", "out.ply", "--key", "c"], "no array named 'c'"),
    ("output_folder_missing", ["mesh", "ok.npy", "-o", "no/such/out.ply"], "folder no/such does not exist"),
    ("output_is_a_folder", ["mesh", "ok.npy", "-o", "folder.ply"], "is a folder"),
    ("output_unwritable", ["mesh", "ok.npy", "-o", "full.ply"], "cannot write it"),
    ("output_format_unknown", ["mesh", "ok.npy", "-o", "out.xyz"], "unknown format '.xyz'"),
    ("preview_not_png", ["mesh", "ok.npy", "-o", "out.ply", "--preview", "out.jpg"], "--preview out.jpg"),
    ("device_not_there", ["mesh", "ok.npy", "-o", "out.ply", "--device", "cuda:99"], "--device cuda:99"),
    ("device_unknown", ["mesh", "ok.npy", "-o", "out.ply", "--device", "tpu"], "--device tpu"),
    ("level_not_a_number", ["mesh", "ok.npy", "-o", "out.ply", "--level", "high"], "argument --level"),
    ("spacing_of_two", ["mesh", "ok.npy", "-o", "out.ply", "--spacing", "1,2"], "expected one number or three"),
    ("threads_zero", ["mesh", "ok.npy", "-o", "out.ply", "--threads", "0"], "must be at least 1"),
    ("example_too_small", ["example", "--size", "1", "-o", "out.ply"], "argument --size: must be at least 2, got 1"),
    ("no_command", [], "required"),
]


@pytest.mark.parametrize("args, message", [c[1:] for c in BAD], ids=[c[0] for c in BAD])
def test_user_errors_are_one_line_and_exit_status_2(tmp_path, args, message):
    _bad_inputs(tmp_path)
    run = run_cli(*args, cwd=tmp_path)
    assert run.returncode == 2
    assert run.stderr.count("\n") == 1 and "Traceback" not in run.stderr, run.stderr
    assert re.match(r"tessavox( \w+)?: error: ", run.stderr) and message in run.stderr, run.stderr
    assert not (tmp_path / "out.ply").exists()


def test_info_names_versions_and_the_installed_form(tmp_path):
    run = run_cli("info", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    build = tessavox._C.build_info()
    assert f"torch            {torch.__version__}" in run.stdout
    form = "CUDA form" if build["form"] == "cuda" else f"CPU-only form ({build['cpu_only_reason']})"
    assert run.stdout.count(form) == 2  # tessavox._C and tessavox_module
    # A fresh interpreter's count: tests in this process may have set another.
    fresh = subprocess.run(
        [sys.executable, "-c", "import torch; print(torch.get_num_threads())"], capture_output=True, text=True
    )
    assert f"CPU threads      {fresh.stdout.strip()}" in run.stdout


# A package that is missing or broken in the way users meet: each case's
# files shadow the installed package, its code runs before the command.
BROKEN_PACKAGES = {
    "missing": (
        {},
        "sys.modules['zarr'] = None",
        "zarr             not installed, for zarr stores (the distributed extra)",
    ),
    "peer of another release": (
        {"distributed/__init__.py": "raise ImportError(\"cannot import name 'istask' from 'dask.core'\")"},
        "",
        "distributed      {distributed}, but importing distributed fails: "
        "ImportError: cannot import name 'istask' from 'dask.core'",
    ),
    "not an import error, over two lines": (
        {"nibabel/__init__.py": "raise AttributeError('numpy has no attribute float\\nsee the release notes')"},
        "",
        "nibabel          {nibabel}, but importing nibabel fails: "
        "AttributeError: numpy has no attribute float see the release notes",
    ),
    "a module of it missing": (
        {"vtkmodules/__init__.py": ""},
        "",
        "vtk              {vtk}, but importing vtkmodules.vtkRenderingOpenGL2 fails: "
        "ModuleNotFoundError: No module named 'vtkmodules.vtkRenderingOpenGL2'",
    ),
}


@pytest.mark.parametrize("files, before, line", BROKEN_PACKAGES.values(), ids=BROKEN_PACKAGES.keys())
def test_info_reports_a_missing_or_broken_package_in_its_line_and_goes_on(tmp_path, files, before, line):
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    script = (
        f"import sys\nsys.path.insert(0, {str(tmp_path)!r})\n{before}\nfrom tessavox.cli import main\nmain(['info'])\n"
    )
    run = run_python(script)
    assert run.returncode == 0, run.stderr
    printed = run.stdout.splitlines()
    versions = {name: metadata.version(name) for name in ("distributed", "nibabel", "vtk")}
    assert line.format(**versions) in printed
    for distribution, *_ in OPTIONAL_PACKAGES:
        assert sum(text.startswith(f"{distribution} ") for text in printed) == 1, run.stdout


def _stderr_on_a_terminal(script, cwd):
    """What ``script`` writes to standard error when it is a terminal of 24
    rows and 80 columns, as a terminal window reports."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    with subprocess.Popen([sys.executable, "-c", script], stderr=terminal, cwd=cwd, env=os.environ.copy()) as child:
        os.close(terminal)
        drawn = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal closed with the child
                break
            if not chunk:
                break
            drawn += chunk
    os.close(controller)
    assert child.returncode == 0
    return drawn


@pytest.mark.parametrize("seconds_per_step, shown", [(0.5, True), (0.0, False)], ids=["slow", "quick"])
def test_progress_shows_on_a_terminal_for_slow_work_only(tmp_path, seconds_per_step, shown):
    script = (
        "import time\n"
        "from tessavox.cli.progress import Progress\n"
        "with Progress('reading', unit='slice') as progress:\n"
        "    for done in range(1, 5):\n"
        f"        time.sleep({seconds_per_step})\n"
        "        progress(done, 4)\n"
    )
    drawn = _stderr_on_a_terminal(script, tmp_path)
    assert (b"reading" in drawn and b"/4 [" in drawn) == shown, drawn
    piped = subprocess.run([sys.executable, "-c", script], capture_output=True, cwd=tmp_path, env=os.environ.copy())
    assert piped.returncode == 0 and piped.stderr == b""
