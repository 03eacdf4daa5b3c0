"""tessavox.suggest_level and the level forms of the command line, against
scikit-image's Otsu threshold and numpy's percentiles."""

import math

import numpy as np
import pytest
import skimage.filters
import torch

import tessavox
from tessavox import levels
from tessavox.cli import build_parser
from tessavox.levels import resolve_level


def two_tissues(dtype, seed=0):
    """A 0-255-like scan: a dark background and a brighter object."""
    rng = np.random.default_rng(seed)
    samples = np.concatenate([rng.normal(30, 8, 6000), rng.normal(150, 20, 2000)])
    return rng.permutation(samples).reshape(20, 20, 20).clip(0, 255).astype(dtype)


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_otsu_of_real_numbers_is_scikit_image_threshold(dtype):
    volume = two_tissues(dtype)
    expected = skimage.filters.threshold_otsu(volume)
    assert tessavox.suggest_level(volume) == pytest.approx(float(expected), rel=1e-6)
    assert tessavox.suggest_level(torch.from_numpy(volume), "otsu") == pytest.approx(float(expected), rel=1e-6)


@pytest.mark.parametrize("dtype", ["uint8", "int16", "int32"])
def test_otsu_of_integers_lies_between_scikit_image_classes(dtype):
    # scikit-image's classes are <= threshold and > threshold: the level half
    # way between two integers separates them for a mesher that keeps
    # sample < level below.
    volume = two_tissues(dtype)
    threshold = skimage.filters.threshold_otsu(volume)
    level = tessavox.suggest_level(volume)
    assert level == threshold + 0.5
    np.testing.assert_array_equal(volume < level, volume <= threshold)


def test_otsu_of_a_mask_is_one_half():
    mask = two_tissues("float32") > 90
    assert tessavox.suggest_level(mask) == 0.5
    assert len(tessavox.marching_cubes(mask, tessavox.suggest_level(mask))[1]) > 0


@pytest.mark.parametrize("percentile", [0.0, 2.5, 50.0, 99.0, 100.0])
def test_percentile_is_numpy_percentile_of_finite_samples(percentile):
    volume = two_tissues("float32")
    volume.reshape(-1)[:3] = [math.nan, math.inf, -math.inf]
    expected = np.percentile(volume[np.isfinite(volume)], percentile)
    assert tessavox.suggest_level(volume, "percentile", percentile=percentile) == expected


def test_otsu_leaves_out_samples_that_are_not_finite():
    volume = two_tissues("float32")
    spoiled = volume.copy()
    spoiled[0, 0, :4] = [math.nan, math.inf, -math.inf, math.nan]
    assert tessavox.suggest_level(spoiled) == pytest.approx(
        float(skimage.filters.threshold_otsu(spoiled[np.isfinite(spoiled)])), rel=1e-6
    )


def test_a_constant_volume_suggests_its_value():
    assert tessavox.suggest_level(np.full((3, 3, 3), 7.25)) == 7.25


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: tessavox.suggest_level(np.full((2, 2, 2), np.nan)), "no finite sample"),
        (lambda: tessavox.suggest_level(np.zeros((2, 2, 2)), "mean"), "method must be one of"),
        (lambda: tessavox.suggest_level(np.zeros((2, 2, 2)), "percentile", percentile=101), "between 0 and 100"),
    ],
    ids=["no_finite_sample", "unknown_method", "percentile_above_100"],
)
def test_refusals(call, error):
    with pytest.raises(ValueError, match=error):
        call()


def mesh_levels(*levels):
    arguments = [item for level in levels for item in ("--level", level)]
    return build_parser().parse_args(["mesh", "in.npy", "-o", "out.ply", *arguments]).level


@pytest.mark.parametrize(
    "text, parsed",
    [("otsu", "otsu"), ("OTSU", "otsu"), ("p90", "p90"), ("p99.5", "p99.5"), ("-1e3", -1000.0), ("300", 300.0)],
)
def test_command_line_levels(text, parsed):
    assert mesh_levels(text) == [parsed]


def test_command_line_takes_several_levels():
    assert mesh_levels("-5", "otsu", "p10") == [-5.0, "otsu", "p10"]
    assert build_parser().parse_args(["mesh", "in.npy", "-o", "out.ply"]).level is None


def test_resolve_level_reads_the_volume():
    volume = two_tissues("float32")
    assert resolve_level("p75", volume) == tessavox.suggest_level(volume, "percentile", percentile=75)
    assert resolve_level("otsu", volume) == tessavox.suggest_level(volume)
    assert resolve_level(12.5, volume) == 12.5


# Volumes whose order statistics the narrowing must find: ties across many
# runs, negative and positive zeros, integers that wrap when subtracted in
# their own dtype, and the extremes of float32.
PERCENTILE_VOLUMES = {
    "ties": lambda: np.round(np.random.default_rng(3).normal(size=5000) * 2).astype(np.float32),
    "signed zeros": lambda: np.tile(np.array([-0.0, 0.0, 1.0, -1.0]), 1250),
    "int8 extremes": lambda: np.array([-128, 127] * 2500, dtype=np.int8),
    "uint64 above 2^63": lambda: np.array([2**64 - 1, 2**63, 5, 2**63 + 1] * 1250, dtype=np.uint64),
    "float32 near its limits": lambda: np.array([3e38, -3e38, 3.3e38, -3.4e38] * 1250, dtype=np.float32),
    "normal float64": lambda: np.random.default_rng(4).normal(size=5000),
}


@pytest.mark.parametrize("percentile", [0.0, 12.5, 33.3, 50.0, 99.9, 100.0])
@pytest.mark.parametrize("name", PERCENTILE_VOLUMES)
def test_percentile_found_in_runs_is_numpy_percentile(name, percentile, monkeypatch):
    # Small runs and a small sort, so that 5000 samples take every path the
    # narrowing takes on a large scan.
    monkeypatch.setattr(levels, "RUN_SAMPLES", 777)
    monkeypatch.setattr(levels, "SMALL_SORT", 100)
    samples = PERCENTILE_VOLUMES[name]()
    # numpy subtracts in the samples' dtype, where int8's 127 - -128 wraps
    # and float32's 3.3e38 - -3.4e38 overflows: those are compared with its
    # percentile of float64 samples.
    wraps = samples.dtype.kind in "iu" or name == "float32 near its limits"
    expected = float(np.percentile(samples.astype(np.float64) if wraps else samples, percentile))
    assert tessavox.suggest_level(samples, "percentile", percentile=percentile) == expected


@pytest.mark.parametrize("dtype", ["float32", "int16"])
def test_otsu_in_runs_is_otsu_of_the_whole(dtype, monkeypatch):
    volume = two_tissues(dtype)
    whole = tessavox.suggest_level(volume)
    monkeypatch.setattr(levels, "RUN_SAMPLES", 1000)
    assert tessavox.suggest_level(volume) == whole


def test_otsu_of_float32_near_its_limits():
    # Their range overflows float32; the histogram is taken in float64.
    samples = np.array([3e38, 2.9e38, -3e38, -3.4e38] * 100, dtype=np.float32)
    level = tessavox.suggest_level(samples)
    assert -3.4e38 < level < 3e38


def test_levels_need_no_copy_of_the_volume():
    # A 128 MiB volume: the work takes a few runs' worth of memory, where a
    # mask and a compacted copy of the finite samples took 160 MiB.
    import tracemalloc

    volume = np.random.default_rng(5).random((32, 1024, 1024), dtype=np.float32) * 100
    volume[0, 0, :3] = [np.nan, np.inf, -np.inf]
    tracemalloc.start()
    for method in ("otsu", "percentile"):
        tessavox.suggest_level(volume, method)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert peak < 64 * 2**20
