"""How the library's entries read their arguments: every boolean option read
as a bool from a numpy or tensor bool and refused as anything else, and numpy
views reversed along an axis of extent 1 taken like a copy."""

import numpy as np
import pytest
import torch

import tessavox

from volumes import sphere

SPHERE = sphere((7, 8, 9), dtype=torch.float64)
# Samples at the level, where vertices meet: allow_degenerate=False merges them.
AT_LEVEL = torch.tensor([-1.0, 0.0, 1.0], dtype=torch.float64)[
    torch.randint(3, (6, 7, 8), generator=torch.Generator().manual_seed(3))
]
# Points inside [-1, 1], where normalised coordinates and sample units differ.
GRID = torch.randn(2, 4, 5, 6, generator=torch.Generator().manual_seed(4), dtype=torch.float64)
POINTS = torch.rand(9, 3, generator=torch.Generator().manual_seed(5), dtype=torch.float64) * 2 - 1


def two_balls():
    x = torch.arange(20.0)[None, None, :]
    y, z = torch.arange(10.0)[None, :, None], torch.arange(10.0)[:, None, None]
    small = ((x - 4.5) ** 2 + (y - 4.5) ** 2 + (z - 4.5) ** 2).sqrt() - 2.5
    large = ((x - 14.5) ** 2 + (y - 4.5) ** 2 + (z - 4.5) ** 2).sqrt() - 3.5
    return tessavox.marching_cubes(torch.minimum(small, large))


def chunked(**options):
    da = pytest.importorskip("dask.array")
    from tessavox import distributed

    return distributed.marching_cubes(da.from_array(SPHERE.numpy(), chunks=4), **options)


# option: (parameter name, a call with the option set to a value)
FLAGS = {
    "marching_cubes-normals": ("normals", lambda v: tessavox.marching_cubes(SPHERE, 0.5, normals=v)),
    "marching_cubes-allow_degenerate": (
        "allow_degenerate",
        lambda v: tessavox.marching_cubes(AT_LEVEL, 0.0, allow_degenerate=v),
    ),
    "grid_interp-align_corners": ("align_corners", lambda v: (tessavox.grid_interp(GRID, POINTS, align_corners=v),)),
    "keep_components-largest": ("largest", lambda v: tessavox.keep_components(*two_balls(), largest=v)),
    "distributed-normals": ("normals", lambda v: chunked(normals=v)),
    "distributed-progress": ("progress", lambda v: chunked(progress=v)),
}
SPELLINGS = {
    "numpy True": np.True_,
    "numpy False": np.False_,
    "0-d array": np.array(False),
    "tensor True": torch.tensor(True),
    "tensor False": torch.tensor(False),
}
NOT_BOOLS = {
    "0": 0,
    "1": 1,
    "string": "no",
    "numpy integer": np.int64(0),
    "integer tensor": torch.tensor(1),
    "tensor of one bool": torch.tensor([False]),
    "array of one bool": np.array([True]),
}


def assert_same_outputs(got, expected):
    assert len(got) == len(expected)
    for a, b in zip(got, expected, strict=True):
        assert type(a) is type(b) and a.dtype == b.dtype
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


@pytest.mark.parametrize("option", FLAGS.values(), ids=FLAGS.keys())
@pytest.mark.parametrize("spelling", SPELLINGS.values(), ids=SPELLINGS.keys())
def test_a_numpy_or_tensor_bool_is_read_as_that_bool(option, spelling):
    _, call = option
    assert_same_outputs(call(spelling), call(bool(spelling)))


def test_align_corners_false_is_not_sample_units():
    # The fixture's points read differently in the two conventions.
    assert not torch.equal(tessavox.grid_interp(GRID, POINTS, align_corners=False), tessavox.grid_interp(GRID, POINTS))


@pytest.mark.parametrize("option", FLAGS.values(), ids=FLAGS.keys())
@pytest.mark.parametrize("value", NOT_BOOLS.values(), ids=NOT_BOOLS.keys())
def test_anything_but_a_bool_is_refused(option, value):
    name, call = option
    with pytest.raises(TypeError, match=f"{name} must be (None, )?True or False, got"):
        call(value)


RNG = np.random.default_rng(6)
VOLUME = sphere(6, dtype=torch.float64).numpy()
CHANNEL = RNG.random((1, 6, 6, 6))
NUMPY_GRID = RNG.standard_normal((1, 4, 5, 6))
NUMPY_POINTS = RNG.random((1, 3)) * 4
SAMPLES = RNG.random((6, 1, 6))
# entry: a call that takes a function (array, axis) -> the array reversed along that axis
REVERSED = {
    "marching_cubes-volume": lambda flip: tessavox.marching_cubes(flip(SAMPLES, 1), 0.5),
    "marching_cubes-values": lambda flip: tessavox.marching_cubes(VOLUME, 0.0, values=flip(CHANNEL, 0)),
    "grid_interp-vol": lambda flip: (tessavox.grid_interp(flip(NUMPY_GRID, 0), NUMPY_POINTS),),
    "grid_interp-points": lambda flip: (tessavox.grid_interp(NUMPY_GRID, flip(NUMPY_POINTS, 0)),),
    "suggest_level": lambda flip: (np.float64(tessavox.suggest_level(flip(SAMPLES, 1))),),
}


@pytest.mark.parametrize("call", REVERSED.values(), ids=REVERSED.keys())
def test_a_view_reversed_along_an_axis_of_extent_one_is_read_like_a_copy(call):
    # np.flip gives a view with a negative stride along that axis.
    assert_same_outputs(call(np.flip), call(lambda array, axis: np.flip(array, axis).copy()))
