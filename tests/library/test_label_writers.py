"""Writing label meshes: face labels as PLY face properties, one file per
label, one GLB node per label; read back by trimesh and plyfile, the readers
users open them with."""

import numpy as np
import plyfile
import pytest
import torch
import trimesh

import tessavox

# Two unit cubes side by side along x, labels A (x in [0, 1]) and B (x in
# [1, 2]) in the background 0: the wall x = 1 between them is one set of
# faces, wound outward from A, labelled (A, B).
_GRID = np.array([[x, y, z] for x in range(3) for y in range(2) for z in range(2)], dtype=np.float32)


def _corner(x, y, z):
    return 4 * x + 2 * y + z


def _square(axis, at, low, toward_positive):
    """Two triangles of the unit square at ``axis`` = ``at`` whose other
    coordinates start at ``low``, wound counter-clockwise seen from the side
    their normal points to."""
    u, v = [a for a in range(3) if a != axis]
    corners = []
    for du, dv in ((0, 0), (1, 0), (1, 1), (0, 1)):
        point = [0, 0, 0]
        point[axis], point[u], point[v] = at, low[u] + du, low[v] + dv
        corners.append(_corner(*point))
    # (u, v, axis) is right-handed when axis follows v cyclically.
    counter_clockwise = (axis - v) % 3 == 1
    if counter_clockwise != toward_positive:
        corners.reverse()
    return [[corners[0], corners[1], corners[2]], [corners[0], corners[2], corners[3]]]


def two_cubes(a=1, b=2, background=0, dtype=np.uint8):
    """(vertices, faces, face_labels) of the two cubes labelled a and b."""
    faces, labels = [], []
    for cube, label in ((0, a), (1, b)):
        low = [cube, 0, 0]
        for axis in range(3):
            for side in (0, 1):
                at = low[axis] + side
                if axis == 0 and at == 1:
                    if cube == 1:
                        continue  # the shared wall, already made from cube a's side
                    pair = (a, b)
                else:
                    pair = (label, background)
                squares = _square(axis, at, low, toward_positive=side == 1)
                faces += squares
                labels += [pair] * len(squares)
    return _GRID, np.array(faces, dtype=np.int64), np.array(labels, dtype=dtype)


def ply_face_properties(path):
    """The face properties of a PLY file as trimesh reads them."""
    return trimesh.load(path, process=False).metadata["_ply_raw"]["face"]["data"]


def ply_header(path):
    return path.read_bytes().split(b"end_header")[0].decode()


_TOP = 2**63
# name: dtype, (a, b, background), PLY type written, whether plyfile reads the file
ID_CASES = {
    "uint8": (np.uint8, (1, 255, 0), "uchar", True),
    "int8": (np.int8, (-128, 127, 0), "char", True),
    "uint16": (np.uint16, (65535, 7, 0), "ushort", True),
    "int16": (np.int16, (-32768, 32767, 0), "short", True),
    "uint32": (np.uint32, (2**32 - 1, 2**32 - 2, 0), "uint", True),
    "int32": (np.int32, (-(2**31), 2**31 - 1, 0), "int", True),
    "int64_small_ids": (np.int64, (5, 3, 0), "int", True),
    "uint64_small_ids": (np.uint64, (2**32 - 1, 4, 0), "uint", True),
    "int64_wide_ids": (np.int64, (-(2**63), 2**63 - 1, 0), "int64", False),
    "uint64_lowest_bit_apart": (np.uint64, (_TOP + 1, _TOP, 0), "uint64", False),
    "uint64_largest": (np.uint64, (2**64 - 1, 2**64 - 2, 2**64 - 3), "uint64", False),
}


@pytest.mark.parametrize("name", ID_CASES)
def test_face_labels_read_back_exactly(tmp_path, name):
    dtype, (a, b, background), ply_type, plyfile_reads = ID_CASES[name]
    vertices, faces, face_labels = two_cubes(a, b, background, dtype)
    path = tmp_path / "labels.ply"
    tessavox.write_mesh(path, vertices, faces, face_labels=face_labels)
    assert f"property {ply_type} label_inside\nproperty {ply_type} label_outside\n" in ply_header(path)
    read = ply_face_properties(path)
    for column, name in enumerate(("label_inside", "label_outside")):
        assert read[name].astype(object).tolist() == face_labels[:, column].astype(object).tolist()
    if plyfile_reads:
        face = plyfile.PlyData.read(path)["face"]
        assert face["label_inside"].astype(object).tolist() == face_labels[:, 0].astype(object).tolist()
        assert face["label_outside"].astype(object).tolist() == face_labels[:, 1].astype(object).tolist()


def test_face_labels_of_a_tensor_are_written_as_the_array(tmp_path):
    vertices, faces, face_labels = two_cubes(_TOP + 1, _TOP, dtype=np.uint64)
    tessavox.write_mesh(tmp_path / "array.ply", vertices, faces, face_labels=face_labels)
    tessavox.write_mesh(
        tmp_path / "tensor.ply",
        torch.from_numpy(vertices),
        torch.from_numpy(faces),
        face_labels=torch.tensor(face_labels),
    )
    assert (tmp_path / "array.ply").read_bytes() == (tmp_path / "tensor.ply").read_bytes()


@pytest.mark.parametrize("extension", [".obj", ".stl", ".glb"])
def test_face_labels_are_refused_by_formats_without_face_properties(tmp_path, extension):
    vertices, faces, face_labels = two_cubes()
    with pytest.raises(ValueError, match=f"PLY files only, not {extension[1:].upper()}"):
        tessavox.write_mesh(tmp_path / f"mesh{extension}", vertices, faces, face_labels=face_labels)
    assert list(tmp_path.iterdir()) == []


_faces_count = len(two_cubes()[1])
# name: face labels, error, message
BAD_FACE_LABELS = {
    "one column": (np.zeros((_faces_count, 1), np.uint8), ValueError, r"\[F, 2\] for the 22 faces, got \(22, 1\)"),
    "one row short": (np.zeros((_faces_count - 1, 2), np.uint8), ValueError, r"got \(21, 2\)"),
    "floats": (np.zeros((_faces_count, 2), np.float32), TypeError, "integer labels, got dtype float32"),
    "booleans": (np.zeros((_faces_count, 2), bool), TypeError, "integer labels, got dtype bool"),
}


@pytest.mark.parametrize("name", BAD_FACE_LABELS)
def test_bad_face_labels_are_refused_and_nothing_is_written(tmp_path, name):
    face_labels, error, message = BAD_FACE_LABELS[name]
    vertices, faces, _ = two_cubes()
    with pytest.raises(error, match=message):
        tessavox.write_mesh(tmp_path / "mesh.ply", vertices, faces, face_labels=face_labels)
    with pytest.raises(error, match=message):
        tessavox.write_label_meshes(tmp_path / "labels", vertices, faces, face_labels)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("ids", [(1, 2), (_TOP + 1, _TOP)], ids=["small", "lowest_bit_apart"])
def test_each_label_file_is_closed_wound_outward_and_shares_the_wall(tmp_path, ids):
    vertices, faces, face_labels = two_cubes(*ids, dtype=np.uint64)
    written = tessavox.write_label_meshes(tmp_path, vertices, faces, face_labels)
    assert [path.name for path in written] == [f"label_{label}.ply" for label in sorted(ids)]
    meshes = {label: trimesh.load(tmp_path / f"label_{label}.ply", process=False) for label in ids}
    for mesh in meshes.values():
        assert mesh.is_watertight and mesh.is_winding_consistent
        assert mesh.volume == pytest.approx(1.0)  # positive: wound outward
        assert len(mesh.faces) == 12
    wall = {tuple(point) for point in _GRID[_GRID[:, 0] == 1]}
    for mesh in meshes.values():
        assert wall <= {tuple(point) for point in mesh.vertices}


def test_label_files_keep_the_vertices_in_their_order_in_the_whole_mesh(tmp_path):
    vertices, faces, face_labels = two_cubes()
    tessavox.write_label_meshes(tmp_path, vertices, faces, face_labels, ids=[2])
    mesh = trimesh.load(tmp_path / "label_2.ply", process=False)
    np.testing.assert_array_equal(mesh.vertices, vertices[vertices[:, 0] >= 1])


def test_glb_holds_one_node_per_label_named_by_its_id(tmp_path):
    vertices, faces, face_labels = two_cubes(_TOP + 1, _TOP, dtype=np.uint64)
    (ply_folder := tmp_path / "ply").mkdir()
    tessavox.write_label_meshes(ply_folder, vertices, faces, face_labels)
    written = tessavox.write_label_meshes(tmp_path / "glb", vertices, faces, face_labels, file_format="glb")
    assert written == [tmp_path / "glb" / "labels.glb"]
    scene = trimesh.load(written[0])
    assert isinstance(scene, trimesh.Scene)
    names = {f"label_{_TOP}", f"label_{_TOP + 1}"}
    assert set(scene.geometry) == names
    assert set(scene.graph.nodes_geometry) == names
    for name, mesh in scene.geometry.items():
        ply = trimesh.load(ply_folder / f"{name}.ply", process=False)
        np.testing.assert_array_equal(mesh.faces, ply.faces)
        np.testing.assert_array_equal(mesh.vertices, ply.vertices)


@pytest.mark.parametrize(
    "ids, written", [(None, [1, 2]), ([2], [2]), (np.array([2, 1], np.int64), [1, 2]), (torch.tensor([1]), [1])]
)
def test_ids_choose_the_files_written(tmp_path, ids, written):
    vertices, faces, face_labels = two_cubes()
    tessavox.write_label_meshes(tmp_path, vertices, faces, face_labels, ids=ids)
    assert sorted(path.name for path in tmp_path.iterdir()) == [f"label_{label}.ply" for label in written]


def test_the_background_is_any_label(tmp_path):
    vertices, faces, face_labels = two_cubes(a=1, b=2, background=9)
    tessavox.write_label_meshes(tmp_path, vertices, faces, face_labels, background=9)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["label_1.ply", "label_2.ply"]


# name: ids, background, error, message
BAD_IDS = {
    "absent": ([1, 7], 0, ValueError, "no face bounds label 7; the labels present are 0, 1, 2"),
    "background": ([0], 0, ValueError, "0 is the background"),
    "negative for unsigned": ([-1], 0, ValueError, r"ids: -1 is not a label of dtype uint8 \(0 to 255\)"),
    "too large for the dtype": ([256], 0, ValueError, "ids: 256 is not a label of dtype uint8"),
    "float": ([1.0], 0, TypeError, "ids must hold whole numbers, got 1.0"),
    "bool": ([True], 0, TypeError, "ids must hold whole numbers, got True"),
    "negative background": (None, -1, ValueError, "background: -1 is not a label of dtype uint8"),
}


@pytest.mark.parametrize("name", BAD_IDS)
def test_bad_ids_are_refused_and_nothing_is_written(tmp_path, name):
    ids, background, error, message = BAD_IDS[name]
    vertices, faces, face_labels = two_cubes()
    with pytest.raises(error, match=message):
        tessavox.write_label_meshes(tmp_path / "labels", vertices, faces, face_labels, ids=ids, background=background)
    assert list(tmp_path.iterdir()) == []


def test_an_unknown_format_is_refused(tmp_path):
    vertices, faces, face_labels = two_cubes()
    with pytest.raises(ValueError, match="file_format must be one of ply, glb, got 'obj'"):
        tessavox.write_label_meshes(tmp_path, vertices, faces, face_labels, file_format="obj")


def test_writes_into_the_folder_only(tmp_path):
    # A link of a label's name to a file elsewhere is replaced, never written through.
    outside = tmp_path / "elsewhere.ply"
    outside.write_bytes(b"not ours")
    folder = tmp_path / "new" / "labels"
    folder.mkdir(parents=True)
    (folder / "label_1.ply").symlink_to(outside)
    (folder / "label_2.ply").write_bytes(b"an older mesh")
    (folder / "label_3.ply").write_bytes(b"a label not written now")
    vertices, faces, face_labels = two_cubes()
    tessavox.write_label_meshes(folder, vertices, faces, face_labels)
    assert outside.read_bytes() == b"not ours"
    for label in (1, 2):
        path = folder / f"label_{label}.ply"
        assert not path.is_symlink()
        assert len(trimesh.load(path, process=False).faces) == 12
    assert (folder / "label_3.ply").read_bytes() == b"a label not written now"
    assert sorted(path.name for path in folder.iterdir()) == ["label_1.ply", "label_2.ply", "label_3.ply"]


def test_makes_the_folder_and_its_parents(tmp_path):
    vertices, faces, face_labels = two_cubes()
    tessavox.write_label_meshes(tmp_path / "a" / "b", vertices, faces, face_labels)
    assert sorted(path.name for path in (tmp_path / "a" / "b").iterdir()) == ["label_1.ply", "label_2.ply"]


def test_a_mesh_without_faces_writes_no_file(tmp_path):
    vertices, faces, face_labels = two_cubes()
    assert tessavox.write_label_meshes(tmp_path, vertices, faces[:0], face_labels[:0]) == []
    assert list(tmp_path.iterdir()) == []


def label_volume():
    """[8, 9, 10] labels: two boxes that touch, one inside a third, and one at the volume's corner."""
    labels = np.zeros((8, 9, 10), dtype=np.int32)
    labels[1:7, 1:8, 1:9] = 3
    labels[2:5, 2:5, 2:5] = 1
    labels[2:5, 2:5, 5:8] = 2
    labels[0:2, 7:9, 0:2] = 4
    return labels


@pytest.mark.parametrize("method", ["surface_nets", "marching_cubes"])
def test_label_files_are_the_label_meshes_of_the_library(tmp_path, method):
    vertices, faces, face_labels = tessavox.label_surfaces(label_volume(), method=method)
    written = tessavox.write_label_meshes(tmp_path, vertices, faces, face_labels)
    assert [path.name for path in written] == [f"label_{label}.ply" for label in (1, 2, 3, 4)]
    for label in (1, 2, 3, 4):
        expected_vertices, expected_faces = tessavox.label_mesh(vertices, faces, face_labels, label)
        mesh = trimesh.load(tmp_path / f"label_{label}.ply", process=False)
        np.testing.assert_array_equal(mesh.faces, expected_faces)
        np.testing.assert_array_equal(mesh.vertices, expected_vertices)
