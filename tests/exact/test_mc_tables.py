"""The lookup tables compiled into the library, read from their header, against
the properties of the classic marching-cubes tables in our corner numbering."""

import numpy as np
import pytest

from references.mcubes_reference import CORNER_OFFSETS, EDGES, read_table

CORNERS = np.array(CORNER_OFFSETS)

# Triangles per row, sixteen rows to a line, as published with the tables.
ROW_COUNTS = """
0 1 1 2 1 2 2 3 1 2 2 3 2 3 3 2  1 2 2 3 2 3 3 4 2 3 3 4 3 4 4 3
1 2 2 3 2 3 3 4 2 3 3 4 3 4 4 3  2 3 3 2 3 4 4 3 3 4 4 3 4 5 5 2
1 2 2 3 2 3 3 4 2 3 3 4 3 4 4 3  2 3 3 4 3 4 4 5 3 4 4 5 4 5 5 4
2 3 3 4 3 4 2 3 3 4 4 5 4 5 3 2  3 4 4 3 4 5 3 2 4 5 5 4 5 2 4 1
1 2 2 3 2 3 3 4 2 3 3 4 3 4 4 3  2 3 3 4 3 4 4 5 3 2 4 3 4 3 5 2
2 3 3 4 3 4 4 5 3 4 4 5 4 5 5 4  3 4 4 3 4 5 5 4 4 3 5 2 5 4 2 1
2 3 3 4 3 4 4 5 3 4 4 5 2 3 3 2  3 4 4 5 4 5 5 2 4 3 5 4 3 2 4 1
3 4 4 5 4 5 3 4 4 5 5 2 3 4 2 1  2 3 3 2 3 4 2 1 3 2 4 1 2 1 1 0
"""

TELLING_ROWS = {
    0: [],
    1: [(0, 8, 3)],
    2: [(0, 1, 9)],
    3: [(1, 8, 3), (9, 8, 1)],
    4: [(1, 2, 10)],
    5: [(0, 8, 3), (1, 2, 10)],
    6: [(9, 2, 10), (0, 2, 9)],
    7: [(2, 8, 3), (2, 10, 8), (10, 9, 8)],
    8: [(3, 11, 2)],
    15: [(9, 8, 10), (10, 8, 11)],
    17: [(4, 3, 0), (7, 3, 4)],
    60: [(9, 5, 8), (8, 5, 7), (10, 1, 3), (10, 3, 11)],
    90: [(0, 1, 9), (4, 7, 8), (2, 3, 11), (5, 10, 6)],
    105: [(0, 8, 2), (2, 8, 11), (4, 9, 10), (4, 10, 6)],
    165: [(6, 11, 7), (1, 2, 10), (0, 8, 3), (4, 9, 5)],
    240: [(9, 10, 8), (10, 11, 8)],
    254: [(0, 3, 8)],
    255: [],
}


@pytest.fixture(scope="module")
def tables():
    return read_table("edgeTable"), read_table("triTable").reshape(256, 16)


def triangles(tri_table, case):
    row = tri_table[case]
    return [tuple(row[i : i + 3]) for i in range(0, 15, 3) if row[i] != -1]


def test_edge_table_marks_exactly_the_edges_whose_corners_differ(tables):
    edge_table, _ = tables
    expected = [
        sum(1 << e for e, (a, b) in enumerate(EDGES) if ((case >> a) & 1) != ((case >> b) & 1)) for case in range(256)
    ]
    assert edge_table.tolist() == expected
    assert edge_table[:16].tolist() == [
        0,
        265,
        515,
        778,
        1030,
        1295,
        1541,
        1804,
        2060,
        2309,
        2575,
        2822,
        3082,
        3331,
        3593,
        3840,
    ]


def test_tri_table_rows_are_padded_and_counted_as_published(tables):
    _, tri_table = tables
    counts = [len(triangles(tri_table, case)) for case in range(256)]
    assert counts == [int(v) for v in ROW_COUNTS.split()]
    assert sum(counts) == 820
    for case in range(256):
        n = counts[case]
        assert (tri_table[case, 3 * n :] == -1).all()
        assert (tri_table[case, : 3 * n] >= 0).all() and (tri_table[case, : 3 * n] < 12).all()


@pytest.mark.parametrize("case", sorted(TELLING_ROWS), ids=lambda case: f"case {case}")
def test_telling_rows(tables, case):
    assert triangles(tables[1], case) == TELLING_ROWS[case]


def test_rows_use_exactly_the_crossed_edges(tables):
    edge_table, tri_table = tables
    for case in range(256):
        used = {e for tri in triangles(tri_table, case) for e in tri}
        assert used == {e for e in range(12) if edge_table[case] >> e & 1}, case


def trilinear_gradient(values, point):
    """Gradient of the trilinear interpolation of corner values at a point of the cell."""
    grad = np.zeros(3)
    for value, corner in zip(values, CORNERS, strict=True):
        weights = np.where(corner == 1, point, 1 - point)
        for axis in range(3):
            others = np.prod(np.delete(weights, axis))
            grad[axis] += value * (1 if corner[axis] else -1) * others
    return grad


def test_midpoint_normals_point_towards_higher_values(tables):
    _, tri_table = tables
    midpoints = np.array([(CORNERS[a] + CORNERS[b]) / 2 for a, b in EDGES])
    for case in range(1, 255):
        values = [0.0 if case >> k & 1 else 1.0 for k in range(8)]
        for tri in triangles(tri_table, case):
            p = midpoints[list(tri)]
            normal = np.cross(p[1] - p[0], p[2] - p[0])
            assert normal @ trilinear_gradient(values, p.mean(axis=0)) > 0, (case, tri)
