"""tessavox.mesh_components and keep_components: the pieces of a mesh from
its faces, against each piece meshed alone, trimesh and SciPy."""

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.csgraph
import torch
import trimesh

import tessavox
import tessavox._C
from tessavox.mesh import is_closed

from child import assert_succeeds, run_python
from volumes import closed_noise, coordinates

# Balls apart from each other in a 40^3 volume: (x, y, z) centre, radius.
BALLS = [((10.3, 10.6, 10.2), 6.2), ((29.5, 11.0, 28.7), 4.1), ((12.0, 28.4, 27.6), 7.3), ((30.2, 30.1, 9.9), 2.6)]


def ball_distance(centre, radius, n=40):
    x, y, z = coordinates(n)
    cx, cy, cz = centre
    return (((x - cx) ** 2 + (y - cy) ** 2 + (z - cz) ** 2).sqrt() - radius).float()


def balls_apart():
    return torch.stack([ball_distance(*ball) for ball in BALLS]).amin(dim=0)


def scipy_labels(faces, vertex_count):
    """Components of the faces by SciPy: faces joined when they share a corner."""
    rows = np.repeat(np.arange(len(faces)), 3)
    incidence = scipy.sparse.coo_matrix((np.ones(rows.size), (rows, faces.reshape(-1))), (len(faces), vertex_count))
    count, labels = scipy.sparse.csgraph.connected_components(incidence @ incidence.T, directed=False)
    return count, labels


def test_separated_balls_are_counted_and_sized_as_each_ball_alone():
    vertices, faces = tessavox.marching_cubes(balls_apart())
    labels, sizes = tessavox.mesh_components(faces)
    alone = sorted((len(tessavox.marching_cubes(ball_distance(*ball))[1]) for ball in BALLS), reverse=True)
    assert sizes.tolist() == alone
    assert torch.bincount(labels).tolist() == sizes.tolist()
    # trimesh splits the mesh into the same pieces.
    pieces = trimesh.Trimesh(vertices.numpy(), faces.numpy(), process=False).split(only_watertight=False)
    assert sorted((len(piece.faces) for piece in pieces), reverse=True) == alone


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_labels_partition_faces_as_scipy(seed):
    # Random samples give many small pieces, some touching at one vertex only.
    vertices, faces = tessavox.marching_cubes(closed_noise(16, seed))
    labels, sizes = tessavox.mesh_components(faces.numpy(), len(vertices))
    count, expected = scipy_labels(faces.numpy(), len(vertices))
    assert len(sizes) == count > 1
    # The same partition: each of our labels maps to one of SciPy's and back.
    pairs = np.unique(np.stack([labels, expected]), axis=1)
    assert pairs.shape[1] == count
    assert (np.diff(sizes) <= 0).all()
    assert isinstance(labels, np.ndarray) and labels.dtype == np.int64


def test_equal_sizes_are_numbered_by_first_face():
    faces = torch.tensor([[3, 4, 5], [0, 1, 2], [6, 7, 8], [6, 8, 9]])
    labels, sizes = tessavox.mesh_components(faces)
    assert sizes.tolist() == [2, 1, 1] and labels.tolist() == [1, 2, 0, 0]


def test_faces_sharing_only_a_vertex_are_one_component():
    faces = torch.tensor([[0, 1, 2], [2, 3, 4]])
    assert tessavox.mesh_components(faces).sizes.tolist() == [2]


def test_largest_keeps_the_largest_ball_closed():
    volume = balls_apart()
    vertices, faces = tessavox.marching_cubes(volume, normals=False)
    kept_vertices, kept_faces, kept = tessavox.keep_components(vertices, faces, largest=True)
    largest = max(BALLS, key=lambda ball: ball[1])
    alone_vertices, alone_faces = tessavox.marching_cubes(ball_distance(*largest))
    assert len(kept_faces) == len(alone_faces) and is_closed(kept_faces)
    torch.testing.assert_close(kept_vertices, vertices[kept])
    np.testing.assert_allclose(
        np.sort(kept_vertices.numpy(), axis=0), np.sort(alone_vertices.numpy(), axis=0), rtol=0, atol=1e-5
    )


@pytest.mark.parametrize("min_size", [1, 200, 1000, 10**6])
def test_min_size_keeps_the_pieces_of_that_many_faces(min_size):
    vertices, faces = tessavox.marching_cubes(balls_apart().numpy())
    sizes = tessavox.mesh_components(faces).sizes
    _, kept_faces, kept = tessavox.keep_components(vertices, faces, min_size=min_size)
    assert len(kept_faces) == sizes[sizes >= min_size].sum()
    assert len(np.unique(kept_faces)) == len(kept) and isinstance(kept, np.ndarray)


def test_an_empty_mesh_has_no_components():
    labels, sizes = tessavox.mesh_components(torch.zeros(0, 3, dtype=torch.int64))
    assert labels.shape == (0,) and sizes.shape == (0,)
    vertices, faces, kept = tessavox.keep_components(torch.zeros(0, 3), torch.zeros(0, 3, dtype=torch.int64))
    assert vertices.shape == (0, 3) and faces.shape == (0, 3) and kept.shape == (0,)


REFUSALS = [
    ("float_faces", lambda: tessavox.mesh_components(torch.zeros(2, 3)), TypeError, "integer"),
    ("faces_of_four", lambda: tessavox.mesh_components(torch.zeros(2, 4, dtype=torch.int64)), ValueError, r"\[F, 3\]"),
    (
        "index_beyond",
        lambda: tessavox.mesh_components(torch.tensor([[0, 1, 5]]), 3),
        ValueError,
        "must index the 3 vertices, from 0 to 2, got 5",
    ),
    (
        "negative_index",
        lambda: tessavox.mesh_components(torch.tensor([[0, -1, 2]])),
        ValueError,
        "must index the 3 vertices, from 0 to 2, got -1",
    ),
    (
        "min_size_zero",
        lambda: tessavox.keep_components(torch.zeros(3, 3), torch.tensor([[0, 1, 2]]), min_size=0),
        ValueError,
        "at least 1",
    ),
    (
        "native_index_beyond",
        lambda: tessavox._C.mesh_components(torch.tensor([[0, 1, 2], [0, 1, 5]]), 3),
        RuntimeError,
        "must index the 3 vertices, got 5 at face 1",
    ),
    (
        "native_negative_index",
        lambda: tessavox._C.mesh_components(torch.tensor([[0, -1, 2]]), 2**40),
        RuntimeError,
        "must index the 1099511627776 vertices, got -1 at face 0",
    ),
    (
        "native_negative_vertex_count",
        lambda: tessavox._C.mesh_components(torch.zeros(0, 3, dtype=torch.int64), -1),
        RuntimeError,
        "vertex_count must not be negative, got -1",
    ),
]


@pytest.mark.parametrize("call, error, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


# The components of faces whose vertices are numbered far apart, against the
# same faces numbered densely: the work follows the faces, not the largest
# index (a table sized by it would need terabytes). In a child, as that
# allocation may end the process.
SPREAD_COMPONENTS = """
import torch
import tessavox
import tessavox._C

faces = torch.tensor({faces!r})
spread = faces * 2**34 + 7
if {native!r}:
    labels, sizes = tessavox._C.mesh_components(spread, int(spread.max()) + 1)
else:
    labels, sizes = tessavox.mesh_components(spread)
print(labels.tolist())
print(sizes.tolist())
"""


@pytest.mark.parametrize("native", [False, True], ids=["mesh_components", "native"])
def test_faces_numbered_far_apart_cost_their_faces_alone(native):
    # Three pieces of three, one and two faces, the first closed by its last face.
    faces = [[0, 1, 2], [2, 3, 4], [5, 6, 7], [8, 9, 10], [10, 11, 8], [4, 12, 0]]
    result = run_python(SPREAD_COMPONENTS.format(faces=faces, native=native))
    assert_succeeds(result)
    if native:
        assert result.stdout.splitlines() == ["[0, 0, 1, 2, 2, 0]", "[3, 1, 2]"]
    else:
        assert result.stdout.splitlines() == ["[0, 0, 2, 1, 1, 0]", "[3, 2, 1]"]
