"""Hostile MetaImage, NRRD, DICOM and zarr inputs: each small file made here
is refused by ``tessavox mesh`` in a child process (SimpleITK crashed on some
of them) with exit status 2, one line on standard error naming the field or
slice, and no mesh file; files that are fine read as before."""

import gzip
import json
import os
import subprocess
import sys
import zlib

import numpy as np
import pytest

from tessavox.cli.formats import read_volume

sitk = pytest.importorskip("SimpleITK")

SIZES = (4, 4, 4)  # x, y, z
SAMPLES = (np.arange(64) % 7 * 30).astype(np.uint8)
SAMPLES_BYTES = SAMPLES.tobytes()
NRRD = "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 4 4 4\n"
METAIMAGE = "ObjectType = Image\nNDims = 3\nDimSize = 4 4 4\nElementType = MET_UCHAR\n"


def mesh(path, *options):
    """``tessavox mesh PATH -o out.ply`` in a child process, beside ``path``."""
    output = path.parent / "out.ply"
    run = subprocess.run(
        [sys.executable, "-m", "tessavox", "mesh", str(path), "-o", str(output), "--level", "50", *options],
        capture_output=True,
        text=True,
        cwd=path.parent,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        timeout=60,
    )
    return run, output


def assert_refused(path, *fragments, options=()):
    run, output = mesh(path, *options)
    assert run.returncode == 2, f"exit status {run.returncode}\n{run.stderr}"
    assert run.stderr.count("\n") == 1 and run.stderr.startswith("tessavox mesh: error: "), run.stderr
    for fragment in fragments:
        assert fragment in run.stderr, run.stderr
    assert not output.exists()


def write(folder, name, header, data=b""):
    (folder / "scan").mkdir(exist_ok=True)
    path = folder / "scan" / name
    path.write_bytes(header.encode() + data)
    return path


def nrrd(folder, fields, data=b"", name="scan.nhdr"):
    return write(folder, name, NRRD + fields + "\n", data)


def metaimage(folder, fields, data=b"", name="scan.mhd"):
    return write(folder, name, METAIMAGE + fields, data)


def beside(folder, name, data=SAMPLES_BYTES):
    """A data file in the header's folder."""
    (folder / "scan").mkdir(exist_ok=True)
    (folder / "scan" / name).write_bytes(data)
    return name


def outside(folder):
    """A file of the right size in the folder above the header's."""
    (folder / "secret.raw").write_bytes(SAMPLES.tobytes())
    return folder / "secret.raw"


def symlink_out(folder):
    (folder / "scan").mkdir(exist_ok=True)
    (folder / "scan" / "link.raw").symlink_to(outside(folder))
    return "link.raw"


def fifo(folder):
    (folder / "scan").mkdir(exist_ok=True)
    os.mkfifo(folder / "scan" / "pipe.raw")
    return "pipe.raw"


# name of the data file in the header (given the test folder), what the refusal says
LEAVING_NAMES = {
    "absolute path": (lambda folder: "/etc/passwd", "an absolute path"),
    "proc file": (lambda folder: "/proc/self/environ", "an absolute path"),
    "device": (lambda folder: "/dev/urandom", "an absolute path"),
    "parent folder": (lambda folder: outside(folder) and "../secret.raw", "leaves the header's folder"),
    "inner parent folder": (lambda folder: outside(folder) and "sub/../../secret.raw", "leaves the header's folder"),
    "symlink out": (symlink_out, "a symbolic link out of the header's folder"),
    "fifo inside": (fifo, "not a regular file"),
    "first word of a spaced name": (lambda folder: "/etc/passwd 1 4 1", "an absolute path"),
    "pattern into the parent folder": (lambda folder: "../s%d.raw 1 4 1", "leaves the header's folder"),
}
FIELDS = {
    "nrrd data file": (lambda folder, name: nrrd(folder, f"encoding: raw\ndata file: {name}\n"), "data file"),
    "nrrd datafile": (lambda folder, name: nrrd(folder, f"encoding: raw\nDataFile: {name}\n"), "DataFile"),
    "metaimage": (lambda folder, name: metaimage(folder, f"ElementDataFile = {name}\n"), "ElementDataFile"),
}


@pytest.mark.parametrize("field", FIELDS.values(), ids=FIELDS.keys())
@pytest.mark.parametrize("name, fault", LEAVING_NAMES.values(), ids=LEAVING_NAMES.keys())
def test_data_files_are_followed_only_inside_the_headers_folder(tmp_path, field, name, fault):
    header, field_name = field
    assert_refused(header(tmp_path, name(tmp_path)), field_name, fault)


LISTS = {
    "nrrd": lambda folder, names: nrrd(folder, "encoding: raw\ndata file: LIST\n" + "\n".join(names)),
    "metaimage": lambda folder, names: metaimage(folder, "ElementDataFile = LIST\n" + "\n".join(names) + "\n"),
}


@pytest.mark.parametrize("header", LISTS.values(), ids=LISTS.keys())
def test_every_name_of_a_list_is_vetted(tmp_path, header):
    names = [beside(tmp_path, f"s{k}.raw", SAMPLES[16 * k : 16 * k + 16].tobytes()) for k in range(3)]
    assert_refused(header(tmp_path, [*names, "/etc/passwd"]), "'/etc/passwd': an absolute path")


def slices_beside(folder, pattern="s%03d.raw"):
    for k in range(4):
        beside(folder, pattern % (k + 1), SAMPLES[16 * k : 16 * k + 16].tobytes())


GOOD_HEADERS = {
    "nrrd raw": lambda folder: nrrd(folder, "encoding: raw\n", SAMPLES.tobytes(), name="scan.nrrd"),
    "nrrd gzip": lambda folder: nrrd(folder, "encoding: gzip\n", gzip.compress(SAMPLES.tobytes()), name="scan.nrrd"),
    "nrrd text": lambda folder: nrrd(folder, "encoding: ascii\n", " ".join(map(str, SAMPLES)).encode(), "scan.nrrd"),
    "nrrd list": lambda folder: (
        slices_beside(folder)
        or nrrd(folder, "encoding: raw\ndata file: LIST\n" + "\n".join(f"s{k:03d}.raw" for k in range(1, 5)))
    ),
    "nrrd pattern": lambda folder: slices_beside(folder) or nrrd(folder, "encoding: raw\ndata file: s%03d.raw 1 4 1\n"),
    "metaimage compressed": lambda folder: compressed_metaimage(folder, zlib.compress(SAMPLES_BYTES)),
    "metaimage pattern": lambda folder: (
        slices_beside(folder) or metaimage(folder, "ElementDataFile = s%03d.raw 1 4 1\n")
    ),
    "metaimage file beside": lambda folder: metaimage(folder, f"ElementDataFile = {beside(folder, 'v.raw')}\n"),
}


@pytest.mark.parametrize("header", GOOD_HEADERS.values(), ids=GOOD_HEADERS.keys())
def test_data_inside_the_folder_reads_the_declared_samples(tmp_path, header):
    volume = read_volume(header(tmp_path))
    np.testing.assert_array_equal(volume.samples.ravel(), SAMPLES)


def damaged_stream(compress):
    stream = bytearray(compress(SAMPLES.tobytes()))
    stream[12:30] = np.random.default_rng(1).bytes(18)
    return bytes(stream)


def compressed_metaimage(folder, stream):
    return metaimage(
        folder, f"CompressedData = True\nCompressedDataSize = {len(stream)}\nElementDataFile = LOCAL\n", stream, "s.mha"
    )


def two_channels(folder):
    return metaimage(folder, "ElementNumberOfChannels = 2\nElementDataFile = LOCAL\n", bytes(128), "s.mha")


def four_dimensional(folder):
    header = METAIMAGE.replace("NDims = 3", "NDims = 4").replace("4 4 4", "4 4 4 2")
    return write(folder, "s.mha", header + "ElementDataFile = LOCAL\n", bytes(128))


# the hostile file, fragments of the refusal
HOSTILE_FILES = {
    "text encoding over a long word": (
        lambda folder: nrrd(folder, "encoding: ascii\n", b"1" * 100000, "s.nrrd"),
        "1 words where sizes declare 64",
    ),
    "text encoding over binary data": (
        lambda folder: nrrd(folder, "encoding: text\n", b"1 " * 63 + np.random.default_rng(2).bytes(4000), "s.nrrd"),
        "s.nrrd: its text samples",
    ),
    "text number out of range": (
        lambda folder: nrrd(folder, "encoding: txt\n", b"1 " * 63 + b"300", "s.nrrd"),
        "do not all fit type uint8",
    ),
    "pattern with %s": (
        lambda folder: metaimage(folder, "ElementDataFile = s%s.raw 1 4 1\n"),
        "ElementDataFile: a pattern",
    ),
    "pattern with two conversions": (
        lambda folder: nrrd(folder, "encoding: raw\ndata file: s%d%03d.raw 1 4 1\n"),
        "data file: a pattern",
    ),
    "pattern step 0": (lambda folder: metaimage(folder, "ElementDataFile = s%03d.raw 1 4 0\n"), "step is 0"),
    "pattern beyond the samples": (
        lambda folder: metaimage(folder, "ElementDataFile = s%03d.raw 1 4000000000 1\n"),
        "ElementDataFile: a pattern",
    ),
    "pattern of many files": (
        lambda folder: nrrd(folder, "encoding: raw\ndata file: s%03d.raw 1 400 1\n"),
        "names 400 files",
    ),
    "long pattern name": (
        lambda folder: metaimage(folder, f"ElementDataFile = {'x' * 300}%03d.raw 1 4 1\n"),
        "longer than 255 bytes",
    ),
    "damaged zlib stream": (lambda folder: compressed_metaimage(folder, damaged_stream(zlib.compress)), "s.mha"),
    "cut zlib stream": (
        lambda folder: compressed_metaimage(folder, zlib.compress(SAMPLES.tobytes())[:-9]),
        "end before their stream does",
    ),
    "damaged gzip stream": (
        lambda folder: nrrd(folder, "encoding: gzip\n", damaged_stream(gzip.compress), "s.nrrd"),
        "s.nrrd: cannot read it as NRRD",
    ),
    "gzip stream of too few samples": (
        lambda folder: nrrd(folder, "encoding: gz\n", gzip.compress(SAMPLES[:40].tobytes()), "s.nrrd"),
        "inflate to 40 bytes where the header declares 64",
    ),
    "bzip2 encoding": (lambda folder: nrrd(folder, "encoding: bzip2\n", b"BZh9", "s.nrrd"), "encoding 'bzip2'"),
    "truncated metaimage": (
        lambda folder: metaimage(folder, "ElementDataFile = LOCAL\n", bytes(30), "s.mha"),
        "truncated: s.mha holds 30 bytes of samples where the header declares 64",
    ),
    "truncated data file": (
        lambda folder: nrrd(folder, f"encoding: raw\ndata file: {beside(folder, 'v.raw', bytes(10))}\n"),
        "truncated: v.raw holds 10 bytes",
    ),
    "two channels": (two_channels, "2 channels per sample"),
    "four dimensions": (four_dimensional, "must be 3-D"),
}


@pytest.mark.parametrize("hostile, message", HOSTILE_FILES.values(), ids=HOSTILE_FILES.keys())
def test_hostile_files_are_refused_without_a_crash(tmp_path, hostile, message):
    slices_beside(tmp_path)
    assert_refused(hostile(tmp_path), message)


def test_text_samples_keep_their_values_and_placement(tmp_path):
    fields = "space: left-posterior-superior\nspace directions: (2,0,0) (0,3,0) (0,0,4)\nspace origin: (1,2,3)\n"
    text = read_volume(nrrd(tmp_path, fields + "encoding: ascii\n", " ".join(map(str, SAMPLES)).encode(), "t.nrrd"))
    raw = read_volume(nrrd(tmp_path, fields + "encoding: raw\n", SAMPLES.tobytes(), "r.nrrd"))
    np.testing.assert_array_equal(text.samples, raw.samples)
    np.testing.assert_array_equal(text.index_to_world, raw.index_to_world)


# DICOM: a series of 2-D slices written by SimpleITK, one file per slice.
ROW, COLUMN = (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)


def dicom_series(folder, heights, orientations=None, sizes=None, shifts=None):
    """Slices at ``heights`` (mm) along the normal (0, 0, 1), each with its
    own orientation, (rows, columns) and in-plane shift when given."""
    series = folder / "series"
    series.mkdir()
    writer = sitk.ImageFileWriter()
    writer.KeepOriginalImageUIDOn()
    for k, height in enumerate(heights):
        rows, columns = sizes[k] if sizes else (16, 16)
        image = sitk.GetImageFromArray((np.indices((rows, columns)).sum(0) * 9 % 200).astype(np.int16))
        image.SetSpacing((0.5, 0.5))
        shift = shifts[k] if shifts else 0.0
        orientation = orientations[k] if orientations else (*ROW, *COLUMN)
        tags = {
            "0008|0060": "CT",
            "0020|000d": "1.2.826.0.1.3680043.2.1125.1",
            "0020|000e": "1.2.826.0.1.3680043.2.1125.2",
            "0020|0032": f"{shift:g}\\0\\{height:g}",
            "0020|0037": "\\".join(f"{value:g}" for value in orientation),
            "0020|0013": str(k + 1),
        }
        for tag, value in tags.items():
            image.SetMetaData(tag, value)
        writer.SetFileName(str(series / f"slice{k:02d}.dcm"))
        writer.Execute(image)
    return series


def truncated_slice(folder):
    series = dicom_series(folder, [0, 1.25, 2.5, 3.75, 5, 6.25])
    data = (series / "slice03.dcm").read_bytes()
    (series / "slice03.dcm").write_bytes(data[: len(data) // 2])
    return series


TILTED = (1.0, 0.0, 0.0, 0.0, 0.8, 0.6)
# the damaged series, fragments of the refusal
DAMAGED_SERIES = {
    "missing slice": (
        lambda folder: dicom_series(folder, [0, 1.25, 2.5, 5, 6.25]),
        "slices slice02.dcm and slice03.dcm are 2.5 mm apart where the series' median spacing is 1.25 mm: 1 slice",
    ),
    "duplicated slice": (
        lambda folder: dicom_series(folder, [0, 1.25, 2.5, 2.5, 3.75]),
        "at the same position (0020|0032) 0\\0\\2.5: a slice given twice",
    ),
    "truncated slice": (truncated_slice, "1 slice missing (slice03.dcm in the folder: not read as a slice"),
    "uneven slices": (lambda folder: dicom_series(folder, [0, 1.25, 2.5, 4.2, 5, 6.25]), "unevenly spaced"),
    "slice beside the normal": (
        lambda folder: dicom_series(folder, [0, 1.25, 2.5, 3.75], shifts=[0, 0, 3, 0]),
        "slice slice02.dcm: its position (0020|0032) 3\\0\\2.5 lies 3 mm beside the line",
    ),
    "mixed orientations": (
        lambda folder: dicom_series(folder, [0, 1.25, 2.5], orientations=[(*ROW, *COLUMN)] * 2 + [TILTED]),
        "orientation (0020|0037) 1\\0\\0\\0\\0.8\\0.6 differs",
    ),
    "mixed sizes": (
        lambda folder: dicom_series(folder, [0, 1.25, 2.5], sizes=[(16, 16), (16, 12), (16, 16)]),
        "12 x 16 pixels where slice",
    ),
}


@pytest.mark.parametrize("series, message", DAMAGED_SERIES.values(), ids=DAMAGED_SERIES.keys())
def test_dicom_series_of_uneven_geometry_are_refused(tmp_path, series, message):
    assert_refused(series(tmp_path), message)


def test_an_even_dicom_series_is_meshed(tmp_path):
    run, output = mesh(dicom_series(tmp_path, [0, 1.25, 2.5, 3.75]))
    assert run.returncode == 0, run.stderr
    assert output.exists()


zarr = pytest.importorskip("zarr")


def zarr_store(folder, damage):
    store = folder / "volume.zarr"
    array = zarr.create_array(str(store), shape=(20, 20, 20), chunks=(10, 10, 10), dtype="f4")
    array[:] = np.indices((20, 20, 20)).sum(0) % 9 * 12.5
    damage(store)
    return store


def damaged_chunk(store):
    chunk = store / "c" / "0" / "1" / "0"
    data = bytearray(chunk.read_bytes())
    data[8:60] = np.random.default_rng(3).bytes(52)
    chunk.write_bytes(bytes(data))


def metadata_changed(**changes):
    def change(store):
        metadata = json.loads((store / "zarr.json").read_text())
        for key, value in changes.items():
            if key == "chunk_shape":
                metadata["chunk_grid"]["configuration"]["chunk_shape"] = value
            else:
                metadata[key] = value
        (store / "zarr.json").write_text(json.dumps(metadata))

    return change


HUGE = [1 << 17] * 3
# the damage done to a store, fragments of the refusal
DAMAGED_STORES = {
    "damaged chunk": (damaged_chunk, "damaged chunk in samples [0:10, 10:20, 0:10]"),
    "zero chunk size": (metadata_changed(chunk_shape=[0, 10, 10]), "chunks hold 0 samples along z"),
    "chunk beyond memory": (metadata_changed(shape=HUGE, chunk_shape=HUGE), "a chunk of 131072 x 131072 x 131072"),
}


@pytest.mark.parametrize("damage, message", DAMAGED_STORES.values(), ids=DAMAGED_STORES.keys())
def test_damaged_zarr_stores_are_refused(tmp_path, damage, message):
    pytest.importorskip("dask")
    assert_refused(zarr_store(tmp_path, damage), message, options=("--workers", "1"))
