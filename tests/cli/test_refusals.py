"""What the command line refuses: damaged, hostile or oversized files, bad
options and outputs it cannot write, each with one line on standard error,
exit status 2 and no mesh file; run in this process."""

import gzip
import os
import re
import struct
import zipfile

import nibabel
import numpy as np
import pytest
import tifffile
import trimesh

import tessavox
import tessavox.cli
from tessavox.cli.formats import read_volume

from volumes import BALL, sphere


def refusal(capfd, *args):
    """The one line ``tessavox ARGS`` ends with, after checking it exits
    with status 2 and writes nothing else to standard error (logs included)."""
    with pytest.raises(SystemExit) as exit:
        tessavox.cli.main([str(arg) for arg in args])
    assert exit.value.code == 2
    stderr = capfd.readouterr().err
    assert stderr.count("\n") == 1 and re.match(r"tessavox( \w+)?: error: ", stderr), stderr
    return stderr


def ball():
    return sphere(**BALL).numpy()


def npy_header(shape, descr="<f4"):
    """A version 1.0 .npy header declaring ``shape``, with no data after it."""
    text = f"{{'descr': '{descr}', 'fortran_order': False, 'shape': {shape}, }}"
    text += " " * (-(10 + len(text) + 1) % 64) + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text.encode()


def damaged(path, start, end):
    """Replaces the bytes of the file from ``start`` to ``end`` by noise."""
    data = path.read_bytes()
    end %= len(data)
    path.write_bytes(data[:start] + np.random.default_rng(1).bytes(end - start) + data[end:])


# Header fields of NIfTI-1: byte offset and format.
NIFTI_FIELDS = {
    "dim": (40, "<8h"),
    "datatype": (70, "<h"),
    "pixdim": (80, "<3f"),  # the spacing along i, j and k
    "qform_code": (252, "<h"),
    "sform_code": (254, "<h"),
    "srow_y": (296, "<4f"),
}


def nifti(path, data=None, **fields):
    """A NIfTI file of ``data`` (a ball by default, (i, j, k) axes) placed by
    the identity sform, with the header ``fields`` then overwritten as given;
    gzipped for a .nii.gz name."""
    plain = path.with_name("plain.nii")
    nibabel.save(nibabel.Nifti1Image(ball().transpose(2, 1, 0) if data is None else data, np.eye(4)), plain)
    header = bytearray(plain.read_bytes())
    for field, value in fields.items():
        offset, value_format = NIFTI_FIELDS[field]
        header[offset : offset + struct.calcsize(value_format)] = struct.pack(value_format, *np.atleast_1d(value))
    path.write_bytes(gzip.compress(bytes(header)) if path.name.endswith(".gz") else bytes(header))


def tiff_pages(path, *pages):
    with tifffile.TiffWriter(path) as tiff:
        for page in pages:
            tiff.write(page, contiguous=False)


def npz_of_member(path, name, data, compression=zipfile.ZIP_STORED):
    with zipfile.ZipFile(path, "w", compression) as archive:
        archive.writestr(name, data)


def compressed_npz_damaged(path):
    np.savez_compressed(path, volume=np.tile(ball(), (4, 4, 4)))
    damaged(path, 400, -300)  # past the member's header and before the archive's directory


def nii_gz_damaged(path):
    nifti(path, np.tile(ball(), (4, 4, 4)))
    damaged(path, 400, -64)


def tiff_damaged(path):
    tifffile.imwrite(path, np.tile(ball(), (1, 4, 4)), compression="zlib")
    with tifffile.TiffFile(path) as tiff:
        (start,), (length,) = tiff.pages[5].dataoffsets, tiff.pages[5].databytecounts
    damaged(path, start + 8, start + length - 8)  # the deflate data of page 6


SINGULAR = dict(srow_y=(0, 0, 0, 0))  # y of every sample 0: the volume flattened onto a plane
HUGE = (4000, 4000, 4000)  # 238 GiB of float32 samples, far beyond --max-memory below

# name, file, how to write it, options, a fragment of the one-line message
HOSTILE_FILES = [
    (
        "spacing_beyond_float32",
        "v.npy",
        lambda p: np.save(p, ball()),
        ["--spacing", "1e39"],
        "spacing (1e+39, 1e+39, 1e+39) does not fit the vertex dtype torch.float32",
    ),
    (
        "spacing_below_float32",
        "v.npy",
        lambda p: np.save(p, ball()),
        ["--spacing", "1e-50"],
        "spacing (1e-50, 1e-50, 1e-50) does not fit the vertex dtype torch.float32",
    ),
    (
        "origin_beyond_float32",
        "v.npy",
        lambda p: np.save(p, ball()),
        ["--origin", "3e38", "--spacing", "1e37"],
        "place vertices beyond the range of the vertex dtype torch.float32",
    ),
    (
        "nifti_nan_pixdim",
        "v.nii",
        lambda p: nifti(p, sform_code=0, pixdim=(1, np.nan, 1)),
        [],
        "the header's pixdim (1, nan, 1) holds NaN or infinity",
    ),
    (
        "nifti_qform_nan_pixdim",
        "v.nii",
        lambda p: nifti(p, sform_code=0, qform_code=1, pixdim=(np.nan, 1, 1)),
        [],
        "pixdim (nan, 1, 1)",
    ),
    (
        "nifti_inf_sform",
        "v.nii.gz",
        lambda p: nifti(p, srow_y=(0, np.inf, 0, 0)),
        [],
        "the header's sform (srow_x, srow_y, srow_z) holds NaN or infinity",
    ),
    ("nifti_nan_sform", "v.nii", lambda p: nifti(p, srow_y=(0, 1, 0, np.nan)), [], "sform (srow_x"),
    ("nifti_singular_sform", "v.nii", lambda p: nifti(p, **SINGULAR), [], "sform (srow_x, srow_y, srow_z) is singular"),
    ("nifti_singular_sform_normals", "v.nii", lambda p: nifti(p, **SINGULAR), ["--normals"], "is singular"),
    (
        "nifti_singular_sform_spacing_only",
        "v.nii",
        lambda p: nifti(p, **SINGULAR),
        ["--spacing", "1"],
        "give both --spacing and --origin",
    ),
    (
        "tiff_pages_differ_in_shape",
        "v.tif",
        lambda p: tiff_pages(p, *[np.zeros((16, 16), np.uint8)] * 24, *[np.zeros((8, 8), np.uint8)] * 8),
        [],
        "its 32 pages differ in shape or type (pages 1-24: 16 x 16 uint8; pages 25-32: 8 x 8 uint8)",
    ),
    (
        "tiff_pages_differ_in_dtype",
        "v.tif",
        lambda p: tiff_pages(p, *[np.zeros((8, 8), np.uint8)] * 3, np.zeros((8, 8), np.uint16)),
        [],
        "(pages 1-3: 8 x 8 uint8; page 4: 8 x 8 uint16)",
    ),
    ("npz_damaged_deflate", "v.npz", compressed_npz_damaged, [], "cannot read it as a .npz archive"),
    ("nii_gz_damaged_deflate", "v.nii.gz", nii_gz_damaged, [], "v.nii.gz: "),
    ("tiff_damaged_deflate", "v.tif", tiff_damaged, [], "cannot read it as TIFF"),
    ("npz_member_not_an_array", "v.npz", lambda p: npz_of_member(p, "volume.npy", b"text"), [], "not a numpy array"),
    (
        "npz_member_of_objects",
        "v.npz",
        lambda p: np.savez(p, volume=np.array([{}, 1], dtype=object)),
        [],
        "holds Python objects",
    ),
    ("nifti_bad_datatype", "v.nii", lambda p: nifti(p, datatype=999), [], "not a NIfTI file"),
    ("nifti_bad_dim", "v.nii", lambda p: nifti(p, dim=(9, 4, 4, 4, 1, 1, 1, 1)), [], "not a NIfTI file"),
    ("nifti_of_random_bytes", "v.nii", lambda p: p.write_bytes(os.urandom(1000)), [], "v.nii: "),
    ("tiff_of_random_bytes", "v.tif", lambda p: p.write_bytes(b"garbage!" * 100), [], "not a TIFF file"),
    ("npy_negative_shape", "v.npy", lambda p: p.write_bytes(npy_header((-3, 4, 4)) + bytes(192)), [], "negative"),
    ("npy_truncated", "v.npy", lambda p: p.write_bytes(npy_header((8, 8, 8)) + bytes(100)), [], "cannot read it"),
    (
        "npy_header_beyond_memory",
        "v.npy",
        lambda p: p.write_bytes(npy_header(HUGE)),
        ["--max-memory", "1G"],
        "v.npy: 4000 x 4000 x 4000 samples of float32: 238.4 GiB of memory needed, more than --max-memory 1.0 GiB",
    ),
    (
        "npy_header_beyond_the_machine",
        "v.npy",
        lambda p: p.write_bytes(npy_header((100_000,) * 3)),
        [],  # --max-memory by default: the memory available
        "3725290.3 GiB of memory needed, more than --max-memory",
    ),
    (
        # Inflating the member would take its 238 GiB and the samples as much again.
        "npz_member_beyond_memory",
        "v.npz",
        lambda p: npz_of_member(p, "volume.npy", npy_header(HUGE), zipfile.ZIP_DEFLATED),
        ["--max-memory", "1G"],
        "476.8 GiB of memory needed, more than --max-memory 1.0 GiB",
    ),
    (
        "nii_gz_header_beyond_memory",
        "v.nii.gz",
        lambda p: nifti(p, np.zeros((4, 4, 4), np.float32), dim=(3, *HUGE, 1, 1, 1, 1)),
        ["--max-memory", "1G"],
        "238.4 GiB of memory needed",
    ),
    (
        "tiff_beyond_memory",
        "v.tif",
        lambda p: tifffile.imwrite(p, np.zeros((64, 64, 64), np.uint8)),
        ["--max-memory", "512K"],
        "1.0 MiB of memory needed, more than --max-memory 512.0 KiB",
    ),
    (
        "npz_inflating_past_memory",
        "v.npz",
        lambda p: np.savez_compressed(p, volume=np.zeros((64, 128, 128), np.uint8)),
        ["--max-memory", "4M"],
        "5.0 MiB of memory needed, more than --max-memory 4.0 MiB",
    ),
]


# A warning would be one more line on standard error.
@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize(
    "file_name, write, options, message", [c[1:] for c in HOSTILE_FILES], ids=[c[0] for c in HOSTILE_FILES]
)
def test_hostile_files_are_refused_in_one_line(capfd, tmp_path, file_name, write, options, message):
    write(tmp_path / file_name)
    stderr = refusal(capfd, "mesh", tmp_path / file_name, "-o", tmp_path / "out.ply", *options)
    assert message in stderr
    assert not (tmp_path / "out.ply").exists()


def test_bad_nifti_placement_is_overridden_by_both_options(capfd, tmp_path):
    nifti(tmp_path / "v.nii", **SINGULAR)
    argv = ["mesh", str(tmp_path / "v.nii"), "-o", str(tmp_path / "out.ply"), "--spacing", "2", "--origin", "1,2,3"]
    assert tessavox.cli.main(argv) == 0
    vertices, _ = tessavox.marching_cubes(ball(), 0.0, spacing=(2, 2, 2), origin=(1, 2, 3))
    np.testing.assert_allclose(trimesh.load(tmp_path / "out.ply", process=False).vertices, vertices, rtol=1e-6)


# options after "tessavox"; a fragment of the one-line message. The input
# does not exist: options are checked before any file is read.
BAD_OPTIONS = [
    ("level_nan", ["--level", "nan"], "argument --level: must be a finite number, got 'nan'"),
    ("level_inf", ["--level", "-inf"], "argument --level: must be a finite number"),
    ("spacing_zero", ["--spacing", "0"], "argument --spacing: must be positive along every axis"),
    ("spacing_nan", ["--spacing", "1,nan,1"], "argument --spacing: must be a finite number, got 'nan'"),
    ("spacing_negative", ["--spacing", "-1,1,1"], "argument --spacing: must be positive along every axis"),
    ("spacing_negative_apart", ["--spacing", "1", "-1", "1"], "argument --spacing: must be positive"),
    ("origin_inf", ["--origin", "0,inf,0"], "argument --origin: must be a finite number, got 'inf'"),
    ("origin_of_two", ["--origin", "-1,-2"], "argument --origin: expected one number or three"),
    ("threads_above_cores", ["--threads", os.cpu_count() + 1], f"at most the machine's {os.cpu_count()} cores"),
    ("threads_not_a_number", ["--threads", "many"], "argument --threads: expected a whole number"),
    ("max_memory_zero", ["--max-memory", "0"], "argument --max-memory: expected a positive size"),
    ("max_memory_unit", ["--max-memory", "8X"], "argument --max-memory: expected a positive size"),
]


@pytest.mark.parametrize("options, message", [c[1:] for c in BAD_OPTIONS], ids=[c[0] for c in BAD_OPTIONS])
def test_bad_options_are_refused_before_reading(capfd, tmp_path, options, message):
    stderr = refusal(capfd, "mesh", tmp_path / "missing.npy", "-o", tmp_path / "out.ply", *options)
    assert message in stderr and "missing.npy" not in stderr


EXAMPLE_SIZES = [
    ("too_small", ["--size", "1"], "argument --size: must be at least 2, got 1"),
    ("beyond_memory", ["--size", "100000"], "--size 100000: the example volume: "),
    ("beyond_max_memory", ["--size", "64", "--max-memory", "4M"], "8.0 MiB of memory needed"),
]


@pytest.mark.parametrize("options, message", [c[1:] for c in EXAMPLE_SIZES], ids=[c[0] for c in EXAMPLE_SIZES])
def test_example_sizes_beyond_memory_are_refused(capfd, tmp_path, options, message):
    assert message in refusal(capfd, "example", "-o", tmp_path / "out.ply", *options)
    assert not (tmp_path / "out.ply").exists()


def test_options_and_memory_sizes_read_as_given(tmp_path):
    from tessavox.cli.parser import build_parser

    args = build_parser().parse_args(["example", "--max-memory", "1.5G", "--threads", "1", "--level", "-1e3"])
    assert (args.max_memory, args.threads, args.level) == (1.5 * 2**30, 1, [-1000.0])


# Negative numbers, as brain templates' origins are, however they are spelled.
ORIGINS = [
    ("commas", ["--origin", "-90,-126,-72"]),
    ("apart", ["--origin", "-90", "-126", "-72"]),
    ("equals", ["--origin=-90,-126,-72"]),
    ("exponents", ["--origin", "-9e1,-1.26e2,-72."]),
]


@pytest.mark.parametrize("options", [c[1] for c in ORIGINS], ids=[c[0] for c in ORIGINS])
def test_negative_origins_parse(capfd, tmp_path, options):
    np.save(tmp_path / "ball.npy", ball())
    argv = ["mesh", str(tmp_path / "ball.npy"), *options, "-o", str(tmp_path / "out.ply"), "--level", "-0.5"]
    assert tessavox.cli.main(argv) == 0
    assert "origin -90, -126, -72" in capfd.readouterr().out
    vertices, _ = tessavox.marching_cubes(ball(), -0.5, origin=(-90, -126, -72))
    np.testing.assert_array_equal(trimesh.load(tmp_path / "out.ply", process=False).vertices, vertices)


# samples, level; the range, and whether the message suggests a level
EMPTY = [
    ("mri_at_default_level", np.arange(27, dtype=np.uint8).reshape(3, 3, 3) * 9 + 10, 0, "from 10 to 244", True),
    ("level_above", np.linspace(-1, 2, 27).reshape(3, 3, 3), 100, "from -1 to 2", True),
    ("flat", np.full((3, 3, 3), 3.0), 0, "every finite sample is 3", False),
    ("all_nan", np.full((3, 3, 3), np.nan), 0, "no sample is a finite number", False),
]


@pytest.mark.parametrize("samples, level, reported, suggests", [c[1:] for c in EMPTY], ids=[c[0] for c in EMPTY])
def test_level_crossing_no_sample_writes_nothing_unless_allowed(capfd, tmp_path, samples, level, reported, suggests):
    np.save(tmp_path / "v.npy", samples)
    argv = ["mesh", str(tmp_path / "v.npy"), "-o", str(tmp_path / "out.ply"), "--level", str(level)]
    stderr = refusal(capfd, *argv)
    assert f"no surface at level {level}" in stderr and reported in stderr
    if suggests:
        suggested = tessavox.suggest_level(read_volume(tmp_path / "v.npy").samples)
        assert f"try --level otsu, Otsu's threshold of the samples ({suggested:g} here)" in stderr
        vertices, faces = tessavox.marching_cubes(samples, suggested)
        assert len(faces) > 0
    assert not (tmp_path / "out.ply").exists()

    assert tessavox.cli.main([*argv, "--allow-empty", "--preview", str(tmp_path / "out.png")]) == 0
    stdout = capfd.readouterr().out
    assert "0 vertices, 0 faces" in stdout and reported in stdout and "preview  not drawn" in stdout
    assert b"element vertex 0\n" in (tmp_path / "out.ply").read_bytes()
    assert not (tmp_path / "out.png").exists()


@pytest.mark.parametrize("picture", ["/dev/full", "/proc/picture.png"], ids=["device_full", "proc"])
def test_preview_that_cannot_be_written_is_reported_after_the_mesh(capfd, tmp_path, picture):
    if picture == "/dev/full":
        (tmp_path / "full.png").symlink_to("/dev/full")
        picture = tmp_path / "full.png"
    np.save(tmp_path / "ball.npy", ball())
    stderr = refusal(capfd, "mesh", tmp_path / "ball.npy", "-o", tmp_path / "out.ply", "--preview", picture)
    assert f"--preview {picture}: cannot write it" in stderr and "the mesh" in stderr
    vertices, faces = tessavox.marching_cubes(ball(), 0.0)
    written = trimesh.load(tmp_path / "out.ply", process=False)
    np.testing.assert_array_equal(written.vertices, vertices)
    np.testing.assert_array_equal(written.faces, faces)


# Run as a user runs them: whatever the readers log or warn would reach
# standard error too.
IN_A_PROCESS = ["nifti_bad_dim", "nifti_bad_datatype", "nifti_nan_sform", "tiff_damaged_deflate", "npz_damaged_deflate"]


@pytest.mark.parametrize("name", IN_A_PROCESS)
def test_hostile_files_leave_one_line_on_standard_error(tmp_path, name):
    from test_cli import run_cli

    (file_name, write, options, message) = next(case[1:] for case in HOSTILE_FILES if case[0] == name)
    write(tmp_path / file_name)
    run = run_cli("mesh", file_name, "-o", "out.ply", *options, cwd=tmp_path)
    assert run.returncode == 2
    assert run.stderr.startswith("tessavox mesh: error: ") and run.stderr.count("\n") == 1, run.stderr
    assert message in run.stderr and not (tmp_path / "out.ply").exists()
