"""The native marching cubes of a block of a whole volume: its core cells'
triangles, with vertices and edge keys of the whole volume, on every form."""

import math

import numpy as np
import pytest
import torch

from forms import every_form
from volumes import blocks_of, closed_noise, gyroid, rough_noise, sphere

VOLUMES = {
    "sphere": lambda: sphere((13, 11, 12), radius=4.5),
    "gyroid_open": lambda: gyroid(11),
    "noise": lambda: closed_noise(10, 3),
    "samples_at_level": lambda: closed_noise(9, 1, values=[-1.0, 0.0, 1.0]),
    "nan_and_inf_float64": lambda: (
        closed_noise(9, 2)
        .double()
        .index_put_(
            (torch.tensor([3, 4, 0]), torch.tensor([4, 4, 2]), torch.tensor([4, 3, 6])),
            torch.tensor([math.nan, -math.inf, math.inf], dtype=torch.float64),
        )
    ),
    "rows_of_words": lambda: rough_noise((9, 8, 140), 5),
}
# Where each volume is cut into blocks, per axis (z, y, x).
CUTS = {"rows_of_words": [[3, 4, 8], [5], [2, 70, 129]]}


def whole_mesh(form, volume, flip=False):
    """(vertices, faces, keys, normals) of the whole volume, normals [0, 3]."""
    return [t.cpu() for t in form.native.marching_cubes(form.place(volume), 0.0, flip, True, None)]


def native_mesh(form, entry, volume, flip, **placement):
    """The mesh of the operator or of the function that reports progress
    (given none here): both take the block's placement."""
    if entry == "operator":
        return form.native.marching_cubes(volume, 0.0, flip, True, None, **placement)
    return form.native.marching_cubes_with_progress(volume, 0.0, flip, True, None, **placement)


def block_meshes(form, volume, cuts, below, flip=False, entry="operator"):
    """Each block of the volume cut at `cuts` (per axis, the first sample of
    every block but the first), read with `below` ghost samples under it and
    up to two above: (vertices, faces, keys, normals) per block."""
    return [
        [t.cpu() for t in native_mesh(form, entry, form.place(block), flip, **placement)]
        for block, placement in blocks_of(volume, cuts, below)
    ]


@every_form
@pytest.mark.parametrize("entry", ["operator", "with_progress"])
@pytest.mark.parametrize("below", [0, 1])
@pytest.mark.parametrize("flip", [False, True])
@pytest.mark.parametrize("name", VOLUMES)
def test_blocks_give_the_whole_volume_mesh(form, name, flip, below, entry):
    volume = VOLUMES[name]()
    vertices, faces, keys, _ = whole_mesh(form, volume, flip)
    by_key = dict(zip(keys.tolist(), range(len(keys)), strict=True))
    cuts = CUTS.get(name, [[3, 4, 8], [5], [2, 7]])
    seen = np.zeros(len(keys), dtype=int)
    block_faces = []
    for block_vertices, block_faces_local, block_keys, _ in block_meshes(form, volume, cuts, below, flip, entry):
        whole_index = torch.tensor([by_key[k] for k in block_keys.tolist()], dtype=torch.long)
        # Each vertex is the whole volume's, bit for bit, wherever it is made.
        torch.testing.assert_close(block_vertices, vertices[whole_index], rtol=0, atol=0, equal_nan=False)
        seen[whole_index.numpy()] += 1
        block_faces.append(whole_index[block_faces_local])
    # Every vertex is made by some block; the triangles of all blocks are the
    # whole volume's, each once, wound alike.
    assert (seen >= 1).all()
    assert sorted(map(tuple, torch.cat(block_faces).tolist())) == sorted(map(tuple, faces.tolist()))


@every_form
def test_block_without_placement_is_the_whole_volume(form):
    volume = closed_noise(8, 4)
    whole = whole_mesh(form, volume)
    shape = list(volume.shape)
    placed = form.native.marching_cubes(
        form.place(volume),
        0.0,
        False,
        True,
        None,
        offset=[0, 0, 0],
        whole_shape=shape,
        core_begin=[0, 0, 0],
        core_end=[n - 1 for n in shape],
    )
    for a, b in zip(whole, placed, strict=True):
        assert torch.equal(a, b.cpu())


WRAPPING_KEYS = "whole_shape must number the edges of its samples in int64"


@every_form
@pytest.mark.parametrize(
    ("offset", "whole_shape", "core_begin", "core_end", "message"),
    [
        ([0, 0, 1], [6, 6, 6], None, None, "does not lie in a whole volume"),
        # The whole shape printed in full, not what the stack held.
        (None, [1, 6, 6], None, None, r"does not lie in a whole volume of shape \[1, 6, 6\]$"),
        ([-1, 0, 0], [9, 9, 9], None, None, r"offset must not be negative, got \[-1, 0, 0\]"),
        (None, None, [0, 0, 0], [6, 5, 5], "must lie within the cells"),
        (None, None, [3, 0, 0], [2, 5, 5], "must lie within the cells"),
        ([0, 0], None, None, None, r"offset takes \(z, y, x\)"),
        (None, None, [0, 0, 0, 0], None, r"core_begin takes \(z, y, x\)"),
        # Edge keys, 3 * (flat index) + axis, that would wrap int64.
        (None, [2**62, 6, 6], None, None, WRAPPING_KEYS),
        (None, [2**21, 2**21, 2**21], None, None, WRAPPING_KEYS),
        (None, [6, 6, (2**63 - 3) // 3 // 36 + 1], None, None, WRAPPING_KEYS),
        # A block end, offset + shape, that would wrap int64.
        ([0, 0, 2**63 - 3], None, None, None, "lies beyond any whole volume whose edge keys fit int64"),
    ],
)
def test_block_placement_refusals(form, offset, whole_shape, core_begin, core_end, message):
    volume = form.place(closed_noise(6, 0))
    with pytest.raises(RuntimeError, match=message):
        form.native.marching_cubes(
            volume,
            0.0,
            False,
            True,
            None,
            offset=offset,
            whole_shape=whole_shape,
            core_begin=core_begin,
            core_end=core_end,
        )


@every_form
def test_block_at_the_end_of_the_largest_whole_volume_keys_its_edges(form):
    # The most samples whose edge keys fit int64: the block's keys are its
    # own keys moved by its offset's flat index, none wrapped.
    volume = closed_noise(6, 0)
    _, own_faces, own_keys, _ = form.native.marching_cubes(form.place(volume), 0.0, False, True, None)
    nx = (2**63 - 3) // 3 // 36
    offset = [0, 0, nx - 6]
    vertices, faces, keys, _ = form.native.marching_cubes(
        form.place(volume), 0.0, False, True, None, offset=offset, whole_shape=[6, 6, nx]
    )
    assert len(own_keys) > 0 and torch.equal(faces.cpu(), own_faces.cpu())
    own_lower = own_keys.cpu() // 3
    k, j, i = own_lower // 36, own_lower // 6 % 6, own_lower % 6
    expected = 3 * ((k * 6 + j) * nx + offset[2] + i) + own_keys.cpu() % 3
    assert torch.equal(keys.cpu(), expected)


@every_form
def test_empty_core_gives_nothing(form):
    volume = form.place(closed_noise(6, 0))
    vertices, faces, keys, normals = form.native.marching_cubes(
        volume, 0.0, False, True, None, core_begin=[2, 0, 0], core_end=[2, 5, 5]
    )
    assert vertices.shape == (0, 3) and faces.shape == (0, 3) and keys.shape == (0,) and normals.shape == (0, 3)
