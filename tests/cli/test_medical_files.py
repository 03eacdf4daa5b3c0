"""MetaImage, NRRD and DICOM series: samples in (z, y, x) order and the
index-to-world affine in RAS, from small files whose headers the tests write
by hand (DICOM slices are written by SimpleITK, in shuffled file order)."""

from pathlib import Path

import numpy as np
import pytest

from tessavox.cli.errors import UsageError
from tessavox.cli.formats import read_volume

sitk = pytest.importorskip("SimpleITK")

SHAPE = (3, 4, 5)  # (z, y, x)
SAMPLES = np.arange(np.prod(SHAPE), dtype=np.int16).reshape(SHAPE) * 7 - 100
SPACING = (0.5, 0.75, 2.5)  # x, y, z
ORIGIN_LPS = (10.0, -20.0, 30.0)
# Index axes in LPS: i along L, j along -P (anterior), k along -S (feet), as
# DICOM slices whose normal (row x column direction) points down.
DIRECTION_LPS = np.array([[1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, -1.0]])


def expected_affine(direction=DIRECTION_LPS, origin=ORIGIN_LPS):
    """Index (i, j, k) to RAS world, built directly: RAS = (-L, -P, S)."""
    affine = np.eye(4)
    affine[:3, :3] = np.diag([-1.0, -1.0, 1.0]) @ direction @ np.diag(SPACING)
    affine[:3, 3] = np.array(origin) * [-1, -1, 1]
    return affine


def vector(values):
    return "(" + ",".join(f"{v:g}" for v in values) + ")"


def write_header(path, header, detached):
    """The header with the samples after it, or beside it in volume.raw."""
    samples = SAMPLES.astype("<i2").tobytes()
    if detached:
        (path.parent / "volume.raw").write_bytes(samples)
        samples = b""
    path.write_bytes(header.encode() + samples)
    return path


def write_nrrd(folder, detached=False):
    columns = (DIRECTION_LPS * SPACING).T  # one direction per index axis
    header = (
        "NRRD0004\ntype: short\ndimension: 3\nspace: left-posterior-superior\n"
        f"sizes: {SHAPE[2]} {SHAPE[1]} {SHAPE[0]}\n"
        f"space directions: {' '.join(vector(c) for c in columns)}\n"
        f"space origin: {vector(ORIGIN_LPS)}\nendian: little\nencoding: raw\n"
    )
    if detached:
        return write_header(folder / "volume.nhdr", header + "data file: volume.raw\n", detached=True)
    return write_header(folder / "volume.nrrd", header + "\n", detached=False)


def write_metaimage(folder, detached=False):
    header = (
        "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
        f"TransformMatrix = {' '.join(f'{v:g}' for v in DIRECTION_LPS.T.ravel())}\n"
        f"Offset = {' '.join(f'{v:g}' for v in ORIGIN_LPS)}\n"
        f"ElementSpacing = {' '.join(f'{v:g}' for v in SPACING)}\n"
        f"DimSize = {SHAPE[2]} {SHAPE[1]} {SHAPE[0]}\nElementType = MET_SHORT\n"
    )
    if detached:
        return write_header(folder / "volume.mhd", header + "ElementDataFile = volume.raw\n", detached=True)
    return write_header(folder / "volume.mha", header + "ElementDataFile = LOCAL\n", detached=False)


def write_dicom_series(folder):
    """One file per slice, named so that file order is not slice order."""
    series = folder / "series"
    series.mkdir()
    writer = sitk.ImageFileWriter()
    writer.KeepOriginalImageUIDOn()
    orientation = "\\".join(f"{v:g}" for v in [*DIRECTION_LPS[:, 0], *DIRECTION_LPS[:, 1]])
    for k in (2, 0, 1):
        image = sitk.GetImageFromArray(SAMPLES[k])
        image.SetSpacing(SPACING[:2])
        position = np.array(ORIGIN_LPS) + DIRECTION_LPS[:, 2] * SPACING[2] * k
        tags = {
            "0008|0060": "CT",
            "0020|000d": "1.2.826.0.1.3680043.2.1125.1",
            "0020|000e": "1.2.826.0.1.3680043.2.1125.2",
            "0020|0032": "\\".join(f"{v:g}" for v in position),
            "0020|0037": orientation,
            "0020|0013": str(k + 1),
            "0018|0050": f"{SPACING[2]:g}",
        }
        for tag, value in tags.items():
            image.SetMetaData(tag, value)
        writer.SetFileName(str(series / f"slice_{(k * 7) % 3}.dcm"))
        writer.Execute(image)
    return series


WRITERS = {
    "nrrd": write_nrrd,
    "nrrd, detached header": lambda folder: write_nrrd(folder, detached=True),
    "metaimage .mha": write_metaimage,
    "metaimage .mhd": lambda folder: write_metaimage(folder, detached=True),
    "dicom series, shuffled files": write_dicom_series,
}


@pytest.mark.parametrize("write", WRITERS.values(), ids=WRITERS.keys())
def test_samples_and_placement_come_from_the_header(tmp_path, write):
    volume = read_volume(write(tmp_path))
    np.testing.assert_array_equal(volume.samples, SAMPLES)
    assert volume.samples.dtype == np.float32
    np.testing.assert_allclose(volume.index_to_world, expected_affine(), atol=1e-6)
    assert volume.placement_fault is None


def zarr_folder(folder):
    (folder / "scan.zarr").mkdir()
    return folder / "scan.zarr"


def two_dimensional_nrrd(folder):
    (folder / "flat.nrrd").write_bytes(b"NRRD0004\ntype: uchar\ndimension: 2\nsizes: 2 2\nencoding: raw\n\n" + bytes(4))
    return folder / "flat.nrrd"


def damaged_metaimage(folder):
    (folder / "damaged.mha").write_text("ObjectType = Image\nNDims = 3\nDimSize = 4 4\nElementDataFile = LOCAL\n")
    return folder / "damaged.mha"


def large_metaimage(folder):
    header = "ObjectType = Image\nNDims = 3\nDimSize = 4096 4096 4096\nElementType = MET_FLOAT\n"
    (folder / "large.mha").write_text(header + "ElementDataFile = LOCAL\n")
    return folder / "large.mha"


def empty_folder(folder):
    (folder / "nothing").mkdir()
    return folder / "nothing"


REFUSALS = {
    "zarr folder": (zarr_folder, "a Zarr store is read block by block"),
    "folder without dicom": (empty_folder, "a folder without a DICOM series"),
    "2-d nrrd": (two_dimensional_nrrd, "must be 3-D"),
    "damaged metaimage": (damaged_metaimage, "damaged.mha: cannot read it"),
    "beyond max memory": (large_metaimage, "of memory needed"),
}


@pytest.mark.parametrize("write, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_unreadable_inputs_are_refused_in_one_line(tmp_path, write, message):
    with pytest.raises(UsageError, match=message) as refusal:
        read_volume(write(tmp_path), max_memory=1 << 30)
    assert "\n" not in str(refusal.value)


def unknown_type_nrrd(folder):
    (folder / "bogus.nrrd").write_bytes(b"NRRD0004\ntype: bogus\ndimension: 3\nsizes: 2 2 2\nencoding: raw\n\n")
    return folder / "bogus.nrrd"


def test_a_refusal_quotes_the_cause_that_simpleitk_raised(tmp_path):
    path = unknown_type_nrrd(tmp_path)
    reader = sitk.ImageFileReader()
    reader.SetFileName(str(path))
    with pytest.raises(RuntimeError) as raised:
        reader.ReadImageInformation()
    lines = [line.strip() for line in str(raised.value).splitlines() if line.strip()]
    assert len(lines) > 1, "the file must make SimpleITK raise several lines"
    with pytest.raises(UsageError) as refusal:
        read_volume(path)
    assert str(refusal.value) == f"{path}: cannot read it ({lines[-1]})"
    assert 'parse type "bogus"' in lines[-1]


@pytest.mark.parametrize("name", ["minc1_1_scale.mnc", "minc2_1_scale.mnc", "test.mgz"])
def test_minc_and_mgh_volumes_are_placed_by_nibabels_affine(tmp_path, name):
    # Sample files that nibabel ships for its own readers' tests.
    nibabel = pytest.importorskip("nibabel")
    path = Path(nibabel.__file__).parent / "tests" / "data" / name
    if not path.exists():
        pytest.skip(f"this nibabel ships no {name}")
    if name.startswith("minc2"):
        pytest.importorskip("h5py")  # MINC 2 files are HDF5
    image = nibabel.load(path)
    if len(image.shape) != 3:
        pytest.skip(f"{name} is not 3-D")
    volume = read_volume(path, max_memory=1 << 30)
    # nibabel's voxel (i, j, k) is our sample [k, j, i].
    expected = np.asarray(image.dataobj).transpose(2, 1, 0)
    np.testing.assert_array_equal(volume.samples, expected.astype(volume.samples.dtype))
    np.testing.assert_array_equal(volume.index_to_world, image.affine)


@pytest.mark.parametrize("write", WRITERS.values(), ids=WRITERS.keys())
def test_max_memory_counts_itks_image_beside_the_samples(tmp_path, write):
    # int16 samples meshed in float32: 6 bytes a sample while ITK's image of
    # them is copied out, where the float32 samples alone take 4.
    path = write(tmp_path)
    with pytest.raises(UsageError, match="more than --max-memory"):
        read_volume(path, max_memory=5 * SAMPLES.size)
    assert read_volume(path, max_memory=6 * SAMPLES.size).samples.shape == SAMPLES.shape
