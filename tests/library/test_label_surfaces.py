"""tessavox.label_surfaces and label_mesh: every label of a label volume in one
pass, against per-label marching cubes, VTK's vtkSurfaceNets3D and zmesh, on
every form."""

import numpy as np
import pytest
import torch
import trimesh
import vtk
import zmesh
from vtk.util import numpy_support

import tessavox
from tessavox.labels import extract_labels

from forms import CPU, device_forms, every_form

METHODS = ["marching_cubes", "surface_nets"]


def mesh(form, labels, **options):
    """label_surfaces of a numpy volume on `form`, as numpy arrays."""
    settings = dict(
        ids=None,
        background=0,
        method="surface_nets",
        spacing=(1.0, 1.0, 1.0),
        origin=(0.0, 0.0, 0.0),
        smoothing=0,
        largest=False,
        min_size=None,
    )
    settings.update(options)
    placed = form.place(torch.from_numpy(labels))
    outputs = extract_labels(form.native, placed, device=form.device, **settings)
    return tuple(t.cpu().numpy() for t in outputs)


def grid(n):
    z, y, x = np.mgrid[:n, :n, :n]
    return x, y, z


def boxes(dtype=np.uint16, ids=(1, 2, 3)):
    """Three boxes that share walls and a junction line, apart from the border."""
    labels = np.zeros((10, 12, 14), dtype)
    labels[2:6, 3:8, 2:9] = ids[0]
    labels[6:8, 3:8, 2:9] = ids[1]
    labels[2:8, 8:10, 4:12] = ids[2]
    return labels


def voronoi(n=20, count=10, seed=0, dtype=np.uint32):
    """Voronoi cells of random points inside a ball: walls at every angle,
    junctions of three labels and more."""
    rng = np.random.default_rng(seed)
    points = rng.uniform(0, n, (count, 3))
    x, y, z = grid(n)
    position = np.stack([x, y, z], -1).astype(np.float64)
    labels = (((position[..., None, :] - points) ** 2).sum(-1).argmin(-1) + 1).astype(dtype)
    c = (n - 1) / 2
    labels[(x - c) ** 2 + (y - c) ** 2 + (z - c) ** 2 > (n / 2 - 2) ** 2] = 0
    return labels


def balls_apart(dtype=np.int32, ids=(7, -3)):
    """Two labels, each only beside the background."""
    x, y, z = grid(20)
    labels = np.zeros((20, 20, 20), dtype)
    labels[(x - 5) ** 2 + (y - 6) ** 2 + (z - 5) ** 2 < 12] = ids[0]
    labels[(x - 13) ** 2 + (y - 13) ** 2 + (z - 14) ** 2 < 20] = ids[1]
    return labels


def edge_touching(others=(0, 0)):
    """Two boxes of label 1 that touch along an edge only, with `others` in
    the boxes on the other diagonal."""
    labels = np.zeros((8, 8, 10), np.uint16)
    labels[2:4, 2:4, 2:8] = 1
    labels[4:6, 4:6, 2:8] = 1
    labels[2:4, 4:6, 2:8] = others[0]
    labels[4:6, 2:4, 2:8] = others[1]
    return labels


def corner_touching(fill=0):
    """Two cubes of label 1 that touch at a corner only, inside a block of `fill`."""
    labels = np.zeros((8, 8, 8), np.uint16)
    labels[2:6, 2:6, 2:6] = fill
    labels[2:4, 2:4, 2:4] = 1
    labels[4:6, 4:6, 4:6] = 1
    return labels


def present(labels, background=0):
    return [k for k in np.unique(labels).tolist() if k != background]


def oriented_triangles(vertices, faces):
    """Each triangle as its three corners' coordinates, rotated to start at the
    smallest corner: equal sets mean the same faces wound the same way."""
    corners = vertices[faces]
    found = set()
    for triangle in corners:
        start = min(range(3), key=lambda i: tuple(triangle[i]))
        found.add(np.roll(triangle, -start, axis=0).tobytes())
    return found


def assert_one_fan_around_each_vertex(faces, name):
    """Around every vertex its faces make one fan, as on a manifold: the walk
    from face to face around the vertex meets them all. Two pieces that share
    only a vertex give two fans."""
    around = {}
    for a, b, c in faces.tolist():
        for vertex, start, end in ((a, b, c), (b, c, a), (c, a, b)):
            around.setdefault(vertex, []).append((start, end))
    for vertex, link in around.items():
        following = dict(link)
        step, walked = link[0][0], 0
        while walked <= len(link):
            step, walked = following.get(step), walked + 1
            if step == link[0][0]:
                break
        assert walked == len(link), (name, vertex)


def assert_closed_outward(vertices, faces, name):
    surface = trimesh.Trimesh(vertices, faces, process=False)
    assert surface.is_watertight, name
    assert surface.is_winding_consistent, name
    assert surface.volume > 0, name
    return surface


# Volumes whose labels do not touch the border: walls, junctions, and samples
# of one label that touch along an edge or at a corner only.
CLOSED_FIXTURES = {
    "boxes": boxes,
    "voronoi": voronoi,
    "edge_touching_beside_background": edge_touching,
    "edge_touching_beside_two_labels": lambda: edge_touching(others=(2, 3)),
    "edge_touching_beside_itself": lambda: edge_touching(others=(2, 2)),
    "corner_touching_beside_background": corner_touching,
    "corner_touching_inside_a_label": lambda: corner_touching(fill=2),
}
CLOSED_CASES = [
    (method, name, smoothing)
    for name in CLOSED_FIXTURES
    for method, smoothing in [("marching_cubes", 0), ("surface_nets", 0), ("surface_nets", 3)]
]


@every_form
@pytest.mark.parametrize("method, fixture, smoothing", CLOSED_CASES)
def test_every_label_is_closed_and_wound_outward(form, method, fixture, smoothing):
    labels = CLOSED_FIXTURES[fixture]()
    vertices, faces, face_labels = mesh(form, labels, method=method, smoothing=smoothing)
    for k in present(labels):
        assert_closed_outward(*tessavox.label_mesh(vertices, faces, face_labels, k), k)


# Where a label's samples touch along an edge across another label's diagonal
# and the line ends on a third label, both sides of the line meet at one
# vertex there (and marching cubes joins every wall of a cell of three labels
# at its centre): those cases are closed but not manifold at such vertices.
PINCHED = {
    ("marching_cubes", "voronoi"),
    ("marching_cubes", "edge_touching_beside_two_labels"),
    ("marching_cubes", "edge_touching_beside_itself"),
    ("surface_nets", "edge_touching_beside_itself"),
}


@every_form
@pytest.mark.parametrize(
    "method, fixture", sorted({(m, f) for m, f, _ in CLOSED_CASES} - PINCHED), ids=lambda c: str(c)
)
def test_every_label_is_a_manifold_around_each_vertex(form, method, fixture):
    labels = CLOSED_FIXTURES[fixture]()
    vertices, faces, face_labels = mesh(form, labels, method=method)
    for k in present(labels):
        assert_one_fan_around_each_vertex(tessavox.label_mesh(vertices, faces, face_labels, k)[1], k)


@every_form
@pytest.mark.parametrize("fixture", ["edge_touching_beside_itself", "corner_touching_inside_a_label"])
def test_smoothing_parts_the_vertices_of_the_separate_sheets_in_a_cell(form, fixture):
    # Unsmoothed, the vertices of the sheets in one cell all lie at its centre.
    labels = CLOSED_FIXTURES[fixture]()
    still, _, _ = mesh(form, labels)
    vertices, _, _ = mesh(form, labels, smoothing=3)
    assert len(np.unique(still, axis=0)) < len(still)
    assert len(np.unique(vertices, axis=0)) == len(vertices)


@every_form
def test_surface_nets_without_smoothing_enclose_each_label_s_samples(form):
    # The unsmoothed net of a box is the box of its samples' unit cubes.
    labels = boxes()
    vertices, faces, face_labels = mesh(form, labels)
    for k in present(labels):
        surface = assert_closed_outward(*tessavox.label_mesh(vertices, faces, face_labels, k), k)
        assert surface.volume == pytest.approx((labels == k).sum())


@every_form
@pytest.mark.parametrize("method, smoothing", [("marching_cubes", 0), ("surface_nets", 0), ("surface_nets", 2)])
def test_a_wall_is_the_same_faces_in_both_labels_meshes(form, method, smoothing):
    vertices, faces, face_labels = mesh(form, voronoi(), method=method, smoothing=smoothing)
    walls = {tuple(sorted(pair)) for pair in face_labels.tolist() if 0 not in pair}
    assert len(walls) > 5
    for a, b in walls:
        own_a = oriented_triangles(*tessavox.label_mesh(vertices, faces, face_labels, a))
        own_b = oriented_triangles(*tessavox.label_mesh(vertices, faces, face_labels, b))
        wall = (np.sort(face_labels, axis=1) == (a, b)).all(axis=1)
        outward_a = np.where((face_labels[wall, 0] == a)[:, None], faces[wall], faces[wall][:, [0, 2, 1]])
        from_a = oriented_triangles(vertices, outward_a)
        from_b = oriented_triangles(vertices, outward_a[:, [0, 2, 1]])
        assert from_a <= own_a and from_b <= own_b


@every_form
def test_smoothing_keeps_vertices_in_their_cells_and_on_their_walls(form):
    labels = boxes()
    still, _, _ = mesh(form, labels)
    vertices, faces, face_labels = mesh(form, labels, smoothing=5)
    # One vertex per cell, numbered alike: each stays within half a sample of its cell's centre.
    assert np.abs(vertices - still).max() <= 0.5
    assert np.abs(vertices - still).max() > 0.1
    # The flat wall between labels 1 and 2 (z = 5.5) keeps the vertices that lie on it alone.
    cells = np.floor(still).astype(int)
    corners = np.stack(
        [
            labels[cells[:, 2] + dz, cells[:, 1] + dy, cells[:, 0] + dx]
            for dz in (0, 1)
            for dy in (0, 1)
            for dx in (0, 1)
        ]
    )
    wall = ((corners == 1) | (corners == 2)).all(axis=0) & (corners == 1).any(axis=0) & (corners == 2).any(axis=0)
    assert wall.sum() > 10
    np.testing.assert_array_equal(vertices[wall, 2], 5.5)


@every_form
@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.int32, np.uint64])
def test_marching_cubes_method_is_per_label_marching_cubes_beside_the_background(form, dtype):
    ids = (7, 3) if np.dtype(dtype).kind == "u" else (7, -3)
    labels = balls_apart(dtype, ids)
    placement = dict(spacing=(0.5, 1.0, 2.0), origin=(1.0, -2.0, 3.0))
    vertices, faces, face_labels = mesh(form, labels, method="marching_cubes", **placement)
    assert face_labels.dtype == dtype
    for k in ids:
        own = tessavox.label_mesh(vertices, faces, face_labels, k)
        alone = tessavox.marching_cubes(labels == k, 0.5, inside="above", **placement)
        assert oriented_triangles(*own) == oriented_triangles(*alone)


@every_form
def test_surface_nets_faces_and_walls_match_vtk_surface_nets(form):
    labels = voronoi(dtype=np.uint16)
    vertices, faces, face_labels = mesh(form, labels)
    image = vtk.vtkImageData()
    image.SetDimensions(*labels.shape[::-1])
    image.GetPointData().SetScalars(numpy_support.numpy_to_vtk(labels.ravel(), deep=True))
    nets = vtk.vtkSurfaceNets3D()
    nets.SetInputData(image)
    nets.SmoothingOff()
    nets.SetOutputMeshTypeToTriangles()
    ids = present(labels)
    nets.SetNumberOfLabels(len(ids))
    for index, k in enumerate(ids):
        nets.SetLabel(index, k)
    nets.Update()
    output = nets.GetOutput()
    theirs = numpy_support.vtk_to_numpy(output.GetCellData().GetArray("BoundaryLabels"))
    pairs, counts = np.unique(np.sort(face_labels, axis=1), axis=0, return_counts=True)
    their_pairs, their_counts = np.unique(np.sort(theirs, axis=1), axis=0, return_counts=True)
    np.testing.assert_array_equal(pairs, their_pairs)
    np.testing.assert_array_equal(counts, their_counts)
    # The same vertices: one at the centre of every cell of two labels or more.
    their_points = numpy_support.vtk_to_numpy(output.GetPoints().GetData())
    assert {p.tobytes() for p in np.unique(vertices, axis=0)} == {
        p.tobytes() for p in np.unique(their_points.astype(np.float32), axis=0)
    }


@every_form
def test_marching_cubes_method_face_counts_match_zmesh(form):
    labels = balls_apart(np.uint32, (4, 9))
    vertices, faces, face_labels = mesh(form, labels, method="marching_cubes")
    mesher = zmesh.Mesher((1, 1, 1))
    mesher.mesh(labels)
    assert sorted(mesher.ids()) == [4, 9]
    for k in mesher.ids():
        theirs = mesher.get(k, normals=False, reduction_factor=0, max_error=0)
        assert len(tessavox.label_mesh(vertices, faces, face_labels, k)[1]) == len(theirs.faces)


@device_forms
@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.uint32, np.int64, np.uint64])
@pytest.mark.parametrize("method, smoothing", [("marching_cubes", 0), ("surface_nets", 0), ("surface_nets", 3)])
@pytest.mark.parametrize(
    "fixture",
    [
        lambda: voronoi(n=16, count=12, seed=3),
        CLOSED_FIXTURES["edge_touching_beside_itself"],
        CLOSED_FIXTURES["corner_touching_inside_a_label"],
    ],
    ids=["voronoi", "edge_touching", "corner_touching"],
)
def test_device_gives_the_cpu_mesh_bit_for_bit(form, fixture, dtype, method, smoothing):
    labels = fixture().astype(dtype)
    on_cpu = mesh(CPU, labels, method=method, smoothing=smoothing)
    on_device = mesh(form, labels, method=method, smoothing=smoothing)
    for cpu_output, device_output in zip(on_cpu, on_device, strict=True):
        assert cpu_output.dtype == device_output.dtype
        np.testing.assert_array_equal(cpu_output, device_output)


@pytest.mark.parametrize("method, smoothing", [("marching_cubes", 0), ("surface_nets", 2)])
def test_mesh_does_not_depend_on_the_number_of_threads(method, smoothing):
    labels = voronoi(n=24, count=16, seed=5)
    previous = torch.get_num_threads()
    try:
        torch.set_num_threads(1)
        alone = tessavox.label_surfaces(labels, method=method, smoothing=smoothing)
        torch.set_num_threads(2)
        shared = tessavox.label_surfaces(labels, method=method, smoothing=smoothing)
    finally:
        torch.set_num_threads(previous)
    for one, other in zip(alone, shared, strict=True):
        np.testing.assert_array_equal(one, other)


@every_form
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("dtype", [np.uint64, np.int64])
def test_ids_that_differ_in_their_lowest_bit_near_2_63_stay_apart(form, method, dtype):
    base = 2**63 if dtype == np.uint64 else -(2**63)
    ids = tuple(base + k for k in (1, 0, 3))  # 2**63 + k as bits
    labels = boxes(dtype, ids)
    vertices, faces, face_labels = mesh(form, labels, method=method)
    pairs = {tuple(sorted(pair)) for pair in face_labels.tolist()}
    assert pairs == {tuple(sorted(p)) for p in [(0, ids[0]), (0, ids[1]), (0, ids[2]), ids[:2], ids[1:], ids[::2]]}
    for k in ids:
        assert_closed_outward(*tessavox.label_mesh(vertices, faces, face_labels, k), k)


@every_form
@pytest.mark.parametrize("method, on_border", [("marching_cubes", (0.0, 9.0)), ("surface_nets", (0.5, 8.5))])
def test_labels_touching_the_border_are_open_only_there(form, method, on_border):
    labels = np.ones((10, 10, 10), np.uint8)
    labels[:, :, 5:] = 2
    labels[3:6, 3:6, 3:6] = 3
    vertices, faces, face_labels = mesh(form, labels, method=method)
    # Every vertex is used, those of cells on the border too.
    assert len(np.unique(faces)) == len(vertices)
    assert_closed_outward(*tessavox.label_mesh(vertices, faces, face_labels, 3), 3)
    surface = trimesh.Trimesh(*tessavox.label_mesh(vertices, faces, face_labels, 1), process=False)
    edges, uses = np.unique(np.sort(surface.edges, axis=1), axis=0, return_counts=True)
    open_ends = surface.vertices[edges[uses == 1].ravel()]
    assert len(open_ends) > 0
    assert np.isin(open_ends, on_border).any(axis=1).all()


@every_form
@pytest.mark.parametrize("method", METHODS)
def test_a_label_one_sample_thin_is_closed(form, method):
    labels = np.zeros((9, 9, 9), np.int16)
    labels[2:7, 2:7, 2:4] = 1
    labels[2:7, 2:7, 4] = 2
    labels[2:7, 2:7, 5:7] = 3
    labels[4, 4, 1] = 2
    vertices, faces, face_labels = mesh(form, labels, method=method)
    for k in (1, 2, 3):
        assert_closed_outward(*tessavox.label_mesh(vertices, faces, face_labels, k), k)


@every_form
@pytest.mark.parametrize("method, face_count, volume", [("marching_cubes", 8, 1 / 6), ("surface_nets", 12, 1.0)])
def test_a_label_in_a_single_sample(form, method, face_count, volume):
    labels = np.zeros((5, 5, 5), np.uint8)
    labels[2, 2, 2] = 5
    vertices, faces, face_labels = mesh(form, labels, method=method)
    assert face_labels.tolist() == [[5, 0]] * face_count
    surface = assert_closed_outward(*tessavox.label_mesh(vertices, faces, face_labels, 5), 5)
    assert surface.volume == pytest.approx(volume)
    np.testing.assert_allclose(surface.centroid, (2.0, 2.0, 2.0))


def _edges_between_labels_inside(labels):
    """Edges between two labels with four cells around them: two triangles each."""
    count = 0
    for axis in range(3):
        head = np.moveaxis(labels, axis, 0)
        differ = head[1:] != head[:-1]
        count += int(differ[:, 1:-1, 1:-1].sum())
    return count


@every_form
def test_ten_thousand_labels_in_one_pass(form):
    rng = np.random.default_rng(7)
    labels = np.zeros((27, 22, 22), np.uint32)
    labels[1:-1, 1:-1, 1:-1] = rng.permutation(10_000).reshape(25, 20, 20) + 1
    vertices, faces, face_labels = mesh(form, labels)
    assert len(np.unique(face_labels)) == 10_001
    assert len(faces) == 2 * _edges_between_labels_inside(labels)
    for k in rng.choice(10_000, 20, replace=False) + 1:
        surface = assert_closed_outward(*tessavox.label_mesh(vertices, faces, face_labels, k), k)
        assert surface.volume == pytest.approx(1.0)


@every_form
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("shape, value", [((0, 0, 0), 0), ((1, 6, 6), 1), ((5, 5, 5), 0), ((5, 5, 5), 4)])
def test_volumes_without_walls_give_empty_meshes(form, method, shape, value):
    vertices, faces, face_labels = mesh(form, np.full(shape, value, np.int64), method=method)
    assert vertices.shape == (0, 3) and vertices.dtype == np.float32
    assert faces.shape == (0, 3) and faces.dtype == np.int64
    assert face_labels.shape == (0, 2) and face_labels.dtype == np.int64


@every_form
@pytest.mark.parametrize("method", METHODS)
def test_ids_keep_the_chosen_labels_with_their_neighbours(form, method):
    labels = voronoi()
    whole = mesh(form, labels, method=method)
    chosen = mesh(form, labels, method=method, ids=[3, 5])
    assert np.isin(chosen[2], [3, 5]).any(axis=1).all()
    for k in (3, 5):
        mine, theirs = tessavox.label_mesh(*chosen, k), tessavox.label_mesh(*whole, k)
        for own, other in zip(mine, theirs, strict=True):
            np.testing.assert_array_equal(own, other)


def _pieces():
    """Label 1 in a large and a small piece; a speck of label 2 inside label 3."""
    labels = np.zeros((12, 12, 16), np.uint8)
    labels[2:8, 2:8, 2:8] = 1
    labels[2:4, 2:4, 11:13] = 1
    labels[2:9, 2:9, 9:15] = np.where(labels[2:9, 2:9, 9:15] == 1, 1, 3)
    labels[5, 5, 12] = 2
    return labels


# The speck is label 2's largest piece, but smaller than min_size.
@every_form
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("options, speck_stays", [(dict(largest=True), True), (dict(min_size=100), False)])
def test_largest_and_min_size_keep_pieces_per_label(form, method, options, speck_stays):
    labels = _pieces()
    whole = mesh(form, labels, method=method)
    kept = mesh(form, labels, method=method, **options)
    # Label 1's large piece alone, as keep_components finds it in its own mesh.
    expected = tessavox.keep_components(*tessavox.label_mesh(*whole, 1), largest=True)[:2]
    for own, other in zip(tessavox.label_mesh(*kept, 1), expected, strict=True):
        np.testing.assert_array_equal(own, other)
    assert (2 in kept[2]) == speck_stays
    # Label 3 stays closed where its neighbours' pieces went: it faces the background there.
    assert_closed_outward(*tessavox.label_mesh(*kept, 3), 3)


@pytest.mark.parametrize(
    "labels, options, error, words",
    [
        (np.zeros((4, 4, 4), np.float32), {}, TypeError, "labels must hold integer ids, got numpy dtype float32"),
        (torch.zeros(4, 4, 4), {}, TypeError, "labels must hold integer ids, got torch.float32"),
        (np.zeros((4, 4, 4), bool), {}, TypeError, "labels must hold integer ids, got bool"),
        (np.zeros((4, 4), np.uint8), {}, ValueError, "volume must be 3-dimensional"),
        (boxes(np.uint8), dict(ids=[1, 99]), ValueError, "got 99, which no sample holds"),
        (boxes(np.uint8), dict(ids=[0]), ValueError, "ids must not hold the background"),
        (boxes(np.uint8), dict(ids=1), TypeError, "ids must be a sequence"),
        (boxes(np.uint8), dict(ids=[1.5]), TypeError, "ids must be an integer id"),
        (boxes(np.uint8), dict(background=-1), ValueError, "background must fit the labels' dtype torch.uint8"),
        (boxes(np.uint16), dict(background=2**16), ValueError, "from 0 to 65535, got 65536"),
        (boxes(np.uint8), dict(method="flying_edges"), ValueError, "method must be one of"),
        (boxes(np.uint8), dict(method="marching_cubes", smoothing=2), ValueError, "smoothing needs"),
        (boxes(np.uint8), dict(smoothing=-1), ValueError, "smoothing must be a whole number"),
        (boxes(np.uint8), dict(min_size=0), ValueError, "min_size must be None or a whole number"),
        (boxes(np.uint8), dict(largest=1), TypeError, "largest must be True or False"),
        (boxes(np.uint8), dict(spacing=(1, 0, 1)), ValueError, "spacing"),
    ],
)
def test_bad_input_is_refused_in_words(labels, options, error, words):
    with pytest.raises(error, match=words.replace("(", r"\(").replace(".", r"\.")):
        tessavox.label_surfaces(labels, **options)


@pytest.mark.parametrize(
    "arguments, error, words",
    [
        (
            (np.zeros((2, 3), np.float32), np.zeros((1, 3), np.int64), np.zeros((2, 2), np.uint8), 1),
            ValueError,
            "face_labels must be",
        ),
        (
            (np.zeros((2, 3), np.float32), np.zeros((1, 3), np.int64), np.zeros((1, 2), np.float32), 1),
            TypeError,
            "face_labels must hold integer ids",
        ),
        (
            (np.zeros((2, 3), np.float32), np.zeros((1, 3), np.int64), np.zeros((1, 2), np.uint8), 300),
            ValueError,
            "id must fit",
        ),
    ],
)
def test_label_mesh_refuses_bad_input_in_words(arguments, error, words):
    with pytest.raises(error, match=words):
        tessavox.label_mesh(*arguments)


def test_torch_input_gives_tensors_and_numpy_input_arrays():
    labels = boxes()
    from_numpy = tessavox.label_surfaces(labels)
    from_torch = tessavox.label_surfaces(torch.from_numpy(labels.astype(np.int32)))
    assert all(isinstance(t, np.ndarray) for t in from_numpy)
    assert all(isinstance(t, torch.Tensor) for t in from_torch)
    assert from_torch[2].dtype == torch.int32
    for array, tensor in zip(from_numpy[:2], from_torch[:2], strict=True):
        np.testing.assert_array_equal(array, tensor.numpy())


def test_the_operator_traces_with_data_dependent_sizes():
    labels = torch.from_numpy(boxes(np.int32))
    torch.library.opcheck(torch.ops.tessavox.label_surfaces.default, (labels, 0, 1, 2))
