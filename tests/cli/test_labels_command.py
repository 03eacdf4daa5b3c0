"""``tessavox labels``: one mesh per label of a label map read from every
volume format, its summary lines, placement, ids, formats, preview and
refusals; run in this process."""

import re

import nibabel
import numpy as np
import pytest
import SimpleITK
import tifffile
import trimesh

import tessavox
import tessavox.cli
from tessavox.cli.preview import LABEL_PALETTE


@pytest.fixture(autouse=True)
def _in_tmp_path(tmp_path, monkeypatch):
    # Relative names (the preview's) land in the test's folder.
    monkeypatch.chdir(tmp_path)


def label_map(dtype=np.uint16, ids=(1, 2, 3, 4)):
    """[10, 12, 14] labels: two boxes that touch (ids 0 and 1), a single
    sample (id 2), and a box at the volume's corner (id 3, open there)."""
    labels = np.zeros((10, 12, 14), dtype=dtype)
    labels[2:8, 2:8, 2:6] = ids[0]
    labels[2:8, 2:8, 6:10] = ids[1]
    labels[7, 10, 11] = ids[2]
    labels[0:3, 9:12, 0:3] = ids[3]
    return labels


def run(capsys, *args):
    """What ``tessavox labels ARGS`` prints, once it has succeeded."""
    assert tessavox.cli.main(["labels", *map(str, args)]) == 0
    return capsys.readouterr().out


def refusal(capfd, *args):
    """The one line ``tessavox labels ARGS`` ends with, exiting with status 2."""
    with pytest.raises(SystemExit) as exit:
        tessavox.cli.main(["labels", *map(str, args)])
    assert exit.value.code == 2
    stderr = capfd.readouterr().err
    assert stderr.count("\n") == 1 and re.match(r"tessavox( labels)?: error: ", stderr), stderr
    return stderr


def label_lines(stdout):
    """label -> its summary line."""
    return {int(match[1]): match[0] for match in re.finditer(r"^label +(\d+): .*$", stdout, re.MULTILINE)}


def save_npy(folder, labels, name="labels.npy"):
    np.save(folder / name, labels)
    return folder / name


@pytest.mark.parametrize("method", ["surface-nets", "marching-cubes"])
def test_writes_one_mesh_per_label_and_sums_each_up(capsys, tmp_path, method):
    labels = label_map()
    stdout = run(capsys, save_npy(tmp_path, labels), "-o", tmp_path / "out", "--method", method)
    assert sorted(path.name for path in (tmp_path / "out").iterdir()) == [f"label_{k}.ply" for k in (1, 2, 3, 4)]
    lines = label_lines(stdout)
    assert sorted(lines) == [1, 2, 3, 4]
    for label in (1, 2, 3, 4):
        mesh = trimesh.load(tmp_path / "out" / f"label_{label}.ply", process=False)
        assert f": {len(mesh.faces)} faces, " in lines[label]
        closed = label != 4  # the corner box meets the border
        assert mesh.is_watertight == closed
        if closed:
            assert mesh.is_winding_consistent and mesh.volume > 0
            assert f"area {mesh.area:.6g}, enclosed volume {mesh.volume:.6g} (world units), closed" in lines[label]
        else:
            assert "open where the label meets the volume's border" in lines[label]


@pytest.mark.parametrize("method, closed", [("surface-nets", False), ("marching-cubes", True)])
def test_a_label_touching_itself_along_an_edge_is_reported_as_its_mesh_is(capsys, tmp_path, method, closed):
    # Surface nets give the edge the two samples share four faces.
    labels = np.zeros((6, 6, 6), np.uint8)
    labels[2, 2, 2] = labels[3, 3, 2] = 1
    stdout = run(capsys, save_npy(tmp_path, labels), "-o", tmp_path, "--method", method)
    assert trimesh.load(tmp_path / "label_1.ply", process=False).is_watertight == closed
    words = "closed" if closed else "not closed (some edges have other than two faces), so it encloses no volume"
    assert label_lines(stdout)[1].endswith(words)


def test_the_files_hold_the_library_label_meshes(capsys, tmp_path):
    labels = label_map()
    run(capsys, save_npy(tmp_path, labels), "-o", tmp_path, "--method", "marching-cubes")
    vertices, faces, face_labels = tessavox.label_surfaces(labels, method="marching_cubes")
    for label in (1, 2, 3, 4):
        expected_vertices, expected_faces = tessavox.label_mesh(vertices, faces, face_labels, label)
        mesh = trimesh.load(tmp_path / f"label_{label}.ply", process=False)
        np.testing.assert_array_equal(mesh.faces, expected_faces)
        np.testing.assert_array_equal(mesh.vertices, expected_vertices)


def test_ids_that_differ_in_their_lowest_bit_get_a_file_each(capsys, tmp_path):
    top = 2**63
    labels = label_map(np.uint64, ids=(top + 1, top, top + 3, top + 2))
    stdout = run(capsys, save_npy(tmp_path, labels), "-o", tmp_path / "out", "--ids", f"{top},{top + 1}")
    assert sorted(label_lines(stdout)) == [top, top + 1]
    for label in (top, top + 1):
        assert trimesh.load(tmp_path / "out" / f"label_{label}.ply", process=False).is_watertight


def nifti(folder, labels, affine):
    # nibabel's arrays are (x, y, z): the (z, y, x) label map transposed.
    path = folder / "labels.nii.gz"
    nibabel.save(nibabel.Nifti1Image(labels.transpose(2, 1, 0), affine), path)
    return path


def test_a_nifti_header_places_the_meshes_as_the_options_would(capsys, tmp_path):
    affine = np.diag([2.0, 1.0, 0.5, 1.0])
    affine[:3, 3] = (10.0, -5.0, 3.0)
    labels = label_map(np.int16)
    stdout = run(capsys, nifti(tmp_path, labels, affine), "-o", tmp_path / "header")
    assert "spacing 2, 1, 0.5, origin 10, -5, 3 (x, y, z; from the header)" in stdout
    options = ("--spacing", "2,1,0.5", "--origin", "10,-5,3")
    run(capsys, save_npy(tmp_path, labels), "-o", tmp_path / "options", *options)
    for label in (1, 2, 3, 4):
        name = f"label_{label}.ply"
        assert (tmp_path / "header" / name).read_bytes() == (tmp_path / "options" / name).read_bytes()


def test_a_mirrored_header_keeps_every_label_wound_outward(capsys, tmp_path):
    affine = np.diag([-1.0, -1.0, 1.0, 1.0])  # RAS of a volume stored left to right
    run(capsys, nifti(tmp_path, label_map(np.uint8), affine), "-o", tmp_path / "out")
    for label in (1, 2, 3):
        mesh = trimesh.load(tmp_path / "out" / f"label_{label}.ply", process=False)
        assert mesh.is_watertight and mesh.volume > 0


def write_with_simpleitk(path, labels):
    SimpleITK.WriteImage(SimpleITK.GetImageFromArray(labels), str(path))


def write_dicom_series(folder, labels):
    """One DICOM file per z slice, 1 apart along z."""
    folder.mkdir()
    writer = SimpleITK.ImageFileWriter()
    writer.KeepOriginalImageUIDOn()
    for z, plane in enumerate(labels):
        image = SimpleITK.GetImageFromArray(plane)
        tags = {
            "0008|0060": "MR",
            "0020|000d": "1.2.826.0.1.3680043.2.1125.1",
            "0020|000e": "1.2.826.0.1.3680043.2.1125.2",
            "0020|0032": f"0\\0\\{z}",
            "0020|0037": "1\\0\\0\\0\\1\\0",
            "0020|0013": str(z + 1),
            "0018|0050": "1",
        }
        for tag, value in tags.items():
            image.SetMetaData(tag, value)
        writer.SetFileName(str(folder / f"slice_{z:02d}.dcm"))
        writer.Execute(image)


def write_zarr(path, labels):
    import zarr

    store = zarr.open_array(str(path), mode="w", shape=labels.shape, chunks=(4, 5, 6), dtype=labels.dtype)
    store[:] = labels


# name: file name, how it is written from a (z, y, x) label map
FORMATS = {
    "npz": ("labels.npz", lambda path, labels: np.savez(path, labels=labels)),
    "nifti": ("labels.nii", lambda path, labels: nibabel.save(nibabel.Nifti1Image(labels.T, np.eye(4)), path)),
    "mgh": ("labels.mgz", lambda path, labels: nibabel.save(nibabel.MGHImage(labels.T.astype(np.int32), None), path)),
    "tiff": ("labels.tif", lambda path, labels: tifffile.imwrite(path, labels)),
    "nrrd": ("labels.nrrd", write_with_simpleitk),
    "metaimage": ("labels.mha", write_with_simpleitk),
    "dicom series": ("series", write_dicom_series),
    "zarr": ("labels.zarr", write_zarr),
}


@pytest.mark.parametrize("name", FORMATS)
def test_every_volume_format_gives_the_labels_of_the_npy(capsys, tmp_path, name):
    file_name, write = FORMATS[name]
    labels = label_map(np.uint16)
    write(tmp_path / file_name, labels)
    run(capsys, tmp_path / file_name, "-o", tmp_path / "out")
    run(capsys, save_npy(tmp_path, labels), "-o", tmp_path / "npy")
    for label in (1, 2, 3, 4):
        read = trimesh.load(tmp_path / "out" / f"label_{label}.ply", process=False)
        expected = trimesh.load(tmp_path / "npy" / f"label_{label}.ply", process=False)
        # Headers place the samples (MGH's default mirrors them), so the shapes are compared.
        assert (len(read.vertices), len(read.faces)) == (len(expected.vertices), len(expected.faces))
        assert read.area == pytest.approx(expected.area)
        assert read.volume == pytest.approx(expected.volume)


def pieces():
    """The two pieces of label 1: a single sample and a block of 27 samples."""
    single, block = np.zeros((8, 8, 8), np.uint8), np.zeros((8, 8, 8), np.uint8)
    single[1, 1, 1] = 1
    block[3:6, 3:6, 3:6] = 1
    return {"single": single, "block": block}


@pytest.mark.parametrize(
    "options, kept",
    [((), ("single", "block")), (("--largest",), ("block",)), (("--min-component-size", "9"), ("block",))],
)
def test_component_options_keep_pieces_of_each_label(capsys, tmp_path, options, kept):
    parts = pieces()
    both = parts["single"] | parts["block"]
    stdout = run(capsys, save_npy(tmp_path, both), "-o", tmp_path, "--method", "marching-cubes", *options)
    alone = {name: len(tessavox.label_surfaces(part, method="marching_cubes")[1]) for name, part in parts.items()}
    assert alone["single"] < 9 < alone["block"]
    mesh = trimesh.load(tmp_path / "label_1.ply", process=False)
    assert len(mesh.faces) == sum(alone[name] for name in kept)
    assert f"label    1: {len(mesh.faces)} faces" in stdout


def test_glb_holds_a_node_per_label(capsys, tmp_path):
    stdout = run(capsys, save_npy(tmp_path, label_map()), "-o", tmp_path / "out", "--format", "glb")
    assert "wrote    labels.glb into" in stdout
    scene = trimesh.load(tmp_path / "out" / "labels.glb")
    assert sorted(scene.geometry) == [f"label_{label}" for label in (1, 2, 3, 4)]


def test_the_preview_has_one_colour_per_label(capsys, tmp_path):
    from PIL import Image

    stdout = run(capsys, save_npy(tmp_path, label_map()), "-o", tmp_path, "--ids", "1,2", "--preview", "labels.png")
    assert "one colour per label" in stdout
    pixels = np.asarray(Image.open("labels.png").convert("RGB"), dtype=np.float64) / 255
    hues = pixels / np.maximum(pixels.max(axis=2, keepdims=True), 1e-9)  # shading scales a colour, keeps its hue
    for colour in LABEL_PALETTE[:2]:
        hue = colour / colour.max()
        assert (np.abs(hues - hue).max(axis=2) < 0.08).sum() > 1000, colour


# name: the volume saved, options, the refusal's words
REFUSALS = {
    "float samples": (label_map().astype(np.float32), (), "holds samples of type float32, not a label map"),
    "a mask": (label_map() > 0, (), r"holds a mask \(bool\), not a label map of integer ids"),
    "ids not numbers": (label_map(), ("--ids", "1,x"), "expected whole numbers separated by commas, got 'x'"),
    "an id twice": (label_map(), ("--ids", "1,1"), "each label once"),
    "only the background": (np.zeros((4, 4, 4), np.uint8), (), "no label but the background 0"),
    "a background beyond the dtype": (label_map(), ("--background", "-1"), "background must fit the labels' dtype"),
    "an id no sample holds": (label_map(), ("--ids", "1,9"), "ids must be labels of the volume, got 9"),
    "smoothing marching cubes": (
        label_map(),
        ("--method", "marching-cubes", "--smooth", "2"),
        "smoothing needs method='surface_nets'",
    ),
}


@pytest.mark.parametrize("name", REFUSALS)
def test_refusals_write_nothing(capfd, tmp_path, name):
    volume, options, words = REFUSALS[name]
    path = save_npy(tmp_path, volume, "volume.npy")
    assert re.search(words, refusal(capfd, path, "-o", tmp_path / "out", *options))
    assert not (tmp_path / "out").exists()


def test_a_float_nifti_is_refused(capfd, tmp_path):
    path = nifti(tmp_path, label_map().astype(np.float64), np.eye(4))
    assert "holds samples of type float64, not a label map" in refusal(capfd, path, "-o", tmp_path / "out")


def test_an_output_that_is_a_file_is_refused(capfd, tmp_path):
    (tmp_path / "out").write_text("a file")
    stderr = refusal(capfd, save_npy(tmp_path, label_map()), "-o", tmp_path / "out")
    assert "is a file, not a folder" in stderr
