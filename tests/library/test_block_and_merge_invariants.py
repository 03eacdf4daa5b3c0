"""Invariants of the pieces the library builds meshes from: a block of a whole
volume makes only the vertices its own faces use, and allow_degenerate=False
merges exactly the vertices that share a position, on the volumes whose
shapes and samples at the level the other fixtures leave out."""

import numpy as np
import pytest
import torch

from tessavox.surface import extract_surface

from forms import every_form
from references.merge_reference import merged_by_positions
from volumes import blocks_of, closed_noise, gyroid, rough_noise, sphere


def mesh_block(form, block, **placement):
    """The native mesher's (vertices, faces, keys) of `block` at the level 0,
    with edge keys, placed in a whole volume by `placement` (offset,
    whole_shape, core_begin, core_end)."""
    mesh = form.native.marching_cubes(form.place(block), 0.0, False, True, None, **placement)
    return [t.cpu() for t in mesh[:3]]


BLOCK_VOLUMES = {
    "sphere": lambda: sphere((13, 11, 12), radius=4.5),
    "gyroid_open": lambda: gyroid(11),
    "noise": lambda: closed_noise(10, 3),
    "samples_at_level": lambda: closed_noise(9, 1, values=[-1.0, 0.0, 1.0]),
    "rough_float64": lambda: rough_noise((9, 10, 11), 6, dtype=torch.float64),
}


@every_form
@pytest.mark.parametrize("below", [0, 1])
@pytest.mark.parametrize("name", BLOCK_VOLUMES)
def test_each_block_uses_every_vertex_it_returns(form, name, below):
    """The edges towards the ghost samples beyond a block's core are no core
    cell's: a vertex on one would be a vertex no face of the block uses, the
    same vertex that the block above makes again."""
    volume = BLOCK_VOLUMES[name]()
    for block, placement in blocks_of(volume, [[3, 6], [4, 7], [5]], below):
        vertices, faces, keys = mesh_block(form, block, **placement)
        used = torch.zeros(len(vertices), dtype=torch.bool).index_fill_(0, faces.reshape(-1), True)
        unused_keys = keys[~used].tolist()
        assert not unused_keys, f"block {placement}: vertices of edge keys {unused_keys} are no face's"


def with_samples_at_level(shape, seed, dtype=torch.float32):
    """Samples drawn from -1, 1, 0 (at the level) and +-1e-6 (a rounding away
    from it), indexed [z, y, x]."""
    g = torch.Generator().manual_seed(seed)
    choices = torch.tensor([-1.0, 0.0, 1e-6, -1e-6, 1.0], dtype=dtype)
    return choices[torch.randint(len(choices), shape, generator=g)]


def sphere_with_one_sample_at_level():
    """A 40^3 sphere with one sample at the level on its lowest cap: the
    vertices that meet come in the first rows, the thousands of faces of the
    rest of the surface after all of them."""
    volume = sphere(40)
    volume[7, 19, 19] = 0.0
    return volume


# name: (volume, spacing, origin)
MERGE_VOLUMES = {
    "sphere_40_with_one_sample_at_level_near_the_start": (sphere_with_one_sample_at_level, (1, 1, 1), (0, 0, 0)),
    # Shapes with more rows than columns (ny > nx), nz unlike both: a sample
    # must be told apart from the one nx rows back in the next slice.
    "more_rows_than_columns": (lambda: with_samples_at_level((6, 13, 5), 7), (1, 1, 1), (0, 0, 0)),
    "more_rows_than_columns_deep": (lambda: with_samples_at_level((11, 9, 4), 8), (1, 1, 1), (0, 0, 0)),
    "more_rows_than_columns_anisotropic_float64": (
        lambda: with_samples_at_level((5, 12, 7), 9, dtype=torch.float64),
        (0.7, 0.3, 2.5),
        (1e5, -3, 7),
    ),
}


def surface(form, volume, spacing, origin, allow_degenerate):
    return extract_surface(
        form.native,
        form.place(volume),
        0.0,
        spacing=spacing,
        origin=origin,
        inside="below",
        normals=False,
        allow_degenerate=allow_degenerate,
        progress=None,
    )


@every_form
@pytest.mark.parametrize("name", MERGE_VOLUMES)
def test_allow_degenerate_false_merges_as_equal_positions_do(form, name):
    make, spacing, origin = MERGE_VOLUMES[name]
    volume = make()
    vertices, faces = (t.cpu().numpy() for t in surface(form, volume, spacing, origin, allow_degenerate=True))
    used, expected_faces = merged_by_positions(vertices, faces)
    expected_vertices = vertices[used]
    assert len(expected_vertices) < len(vertices)

    got_vertices, got_faces = (t.cpu().numpy() for t in surface(form, volume, spacing, origin, allow_degenerate=False))
    np.testing.assert_array_equal(got_vertices, expected_vertices)
    np.testing.assert_array_equal(got_faces, expected_faces)
