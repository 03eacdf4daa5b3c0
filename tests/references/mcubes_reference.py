"""A plain-Python marching cubes that follows the library's rules step by step,
in float32 scalar arithmetic, with welding through a dict over the whole soup:
slow, but independent of every shortcut the native code takes."""

import re
from pathlib import Path

import numpy as np

TABLES_HEADER = Path(__file__).resolve().parents[2] / "cxx" / "mc_tables.h"
# Offsets (dx, dy, dz) of corners 0..7, and the (first, second) corner of edges 0..11.
CORNER_OFFSETS = [(0, 0, 0), (1, 0, 0), (1, 0, 1), (0, 0, 1), (0, 1, 0), (1, 1, 0), (1, 1, 1), (0, 1, 1)]
EDGES = [(0, 1), (1, 2), (2, 3), (3, 0), (4, 5), (5, 6), (6, 7), (7, 4), (0, 4), (1, 5), (2, 6), (3, 7)]


def read_table(name):
    """The table `name` (edgeTable or triTable) as compiled into the library, flat."""
    body = re.search(rf"{name}\[256\](?:\[16\])? = \{{(.*?)\}};", TABLES_HEADER.read_text(), re.S).group(1)
    return np.array([int(v, 0) for v in re.findall(r"-?(?:0x[0-9a-f]+|\d+)", body)])


EDGE_TABLE = read_table("edgeTable")
TRI_TABLE = read_table("triTable").reshape(256, 16)
f32 = np.float32


def vertex_interp(level, p1, p2, v1, v2):
    d = level - v1
    if float(abs(d)) < 0.00001:
        return p1
    if float(abs(level - v2)) < 0.00001:
        return p2
    if float(abs(v1 - v2)) < 0.00001:
        return p1
    mu = d / (v2 - v1)
    return tuple(a + (b - a) * mu for a, b in zip(p1, p2, strict=True))


def soup(vol, level):
    level = f32(level)
    points = []
    for z, y, x in cells_with_a_crossing(vol, level):
        pos = [(f32(x + dx), f32(y + dy), f32(z + dz)) for dx, dy, dz in CORNER_OFFSETS]
        val = [vol[z + dz, y + dy, x + dx] for dx, dy, dz in CORNER_OFFSETS]
        case = sum(1 << k for k in range(8) if val[k] < level)
        edge_points = {
            e: vertex_interp(level, pos[a], pos[b], val[a], val[b])
            for e, (a, b) in enumerate(EDGES)
            if EDGE_TABLE[case] >> e & 1
        }
        row = TRI_TABLE[case]
        for i in range(0, 15, 3):
            if row[i] == -1:
                break
            points.extend(edge_points[e] for e in row[i : i + 3])
    return points


def cells_with_a_crossing(vol, level):
    """(z, y, x) of every cell with corners on both sides of the level, in the
    order z, y, x: the cells that yield triangles. Found with numpy so that long
    volumes with few such cells stay quick."""
    nz, ny, nx = vol.shape
    if min(vol.shape) < 2:
        return []
    below = vol < level
    corners = [below[dz : nz - 1 + dz, dy : ny - 1 + dy, dx : nx - 1 + dx] for dx, dy, dz in CORNER_OFFSETS]
    crossed = np.logical_or.reduce(corners) & ~np.logical_and.reduce(corners)
    return [tuple(int(i) for i in cell) for cell in np.argwhere(crossed)]


def mcubes(vol, level):
    """(vertices [V, 3], faces [F, 3]) as numpy arrays, for a float32 numpy volume."""
    index, vertices, faces = {}, [], []
    for point in soup(vol, level):
        key = tuple(float(c) for c in point)
        if key not in index:
            index[key] = len(vertices)
            vertices.append(key)
        faces.append(index[key])
    return np.array(vertices, np.float32).reshape(-1, 3), np.array(faces, np.int32).reshape(-1, 3)
