"""Choosing the iso-level of a volume from its samples: Otsu's threshold or a
percentile, for volumes such as MRI or CT whose surface level is not known
in advance (level 0 suits signed distances, not a 0-255 scan)."""

import math
from typing import Literal

import numpy as np
import torch

from . import _native
from ._arguments import check_choice

LEVEL_METHODS = ("otsu", "percentile")
# Bins of the histogram Otsu's method splits for real numbers, as scikit-image's
# threshold_otsu uses by default; integers get one bin per value up to
# INTEGER_BINS values, as there.
OTSU_BINS = 256
INTEGER_BINS = 1 << 16
# Samples read at a time: the work's memory does not grow with the volume.
RUN_SAMPLES = 1 << 18
# Samples few enough to sort when an order statistic is narrowed down to them.
SMALL_SORT = 1 << 20


def suggest_level(
    volume: torch.Tensor | np.ndarray,
    method: Literal["otsu", "percentile"] = "otsu",
    *,
    percentile: float = 50.0,
) -> float:
    """A level that separates a volume's samples into an object and its background.

    Args:
        volume: a tensor or numpy array of real numbers or booleans, of any
            shape and device. NaN and infinite samples are left out.
        method: ``"otsu"``: the threshold that maximises the variance between
            the two classes of samples it separates, over a histogram of 256
            bins between the finite samples' extremes (the value
            ``skimage.filters.threshold_otsu`` returns), or for integers and
            booleans of one bin per value when they span at most 65536
            values, and then the threshold plus one half, so that the level
            lies between the two classes rather than on a sample; ``"percentile"``: the
            ``percentile``-th percentile of the finite samples (linear
            interpolation, the value ``numpy.percentile`` returns).
        percentile: for ``method="percentile"``, between 0 and 100.

    Returns:
        The level as a Python float; the samples' value when every finite
        sample is equal.

    Raises:
        ValueError: for an unknown method, a percentile outside [0, 100], or
            a volume without a finite sample.

    The samples are read a run at a time: besides a CPU tensor's own memory
    (a device volume is copied to the host), the work needs a few MiB.
    """
    check_choice("method", method, LEVEL_METHODS)
    if not 0.0 <= percentile <= 100.0:
        raise ValueError(f"percentile must lie between 0 and 100, got {percentile!r}")
    samples = _flat_samples(volume)
    extremes = finite_range(samples)
    if extremes is None:
        raise ValueError("the volume has no finite sample to choose a level from")
    if method == "percentile":
        return _percentile(samples, extremes, percentile)
    return _otsu(samples, extremes)


def resolve_level(level: str | float, volume: torch.Tensor | np.ndarray) -> float:
    """The number a level of the command line stands for in ``volume``:
    ``"otsu"``, ``"pNN"`` (the NN-th percentile) or a number."""
    if level == "otsu":
        return suggest_level(volume, "otsu")
    if isinstance(level, str):
        return suggest_level(volume, "percentile", percentile=float(level[1:]))
    return float(level)


def _flat_samples(volume):
    """The samples as a flat numpy array in their own dtype (no float64 copy
    of a large scan): numpy holds neither booleans as numbers nor half floats
    of torch's kinds, which become uint8 and float32."""
    volume = _native.as_real_tensor(volume, "volume")
    samples = volume.detach().reshape(-1)
    if samples.dtype == torch.bool:
        samples = samples.to(torch.uint8)
    if samples.dtype in (torch.float16, torch.bfloat16):
        samples = samples.float()
    return samples.cpu().numpy()


def _runs(samples):
    """The finite samples, a run of at most RUN_SAMPLES at a time."""
    is_float = samples.dtype.kind == "f"
    for start in range(0, samples.size, RUN_SAMPLES):
        run = samples[start : start + RUN_SAMPLES]
        yield run[np.isfinite(run)] if is_float else run


def finite_range(samples: np.ndarray) -> tuple[float | int, float | int] | None:
    """The least and the greatest finite sample of a flat array, as Python
    numbers, or None when no sample is finite."""
    low = high = None
    for run in _runs(samples):
        if run.size:
            run_low, run_high = run.min().item(), run.max().item()
            low = run_low if low is None else min(low, run_low)
            high = run_high if high is None else max(high, run_high)
    return None if low is None else (low, high)


def _otsu(samples, extremes):
    """Otsu's threshold of the finite samples: the centre of the histogram bin
    whose split maximises the between-class variance."""
    low, high = extremes
    if low == high:
        return float(low)
    per_value = samples.dtype.kind in "biu" and high - low < INTEGER_BINS
    if per_value:
        counts = np.zeros(high - low + 1, dtype=np.int64)
        for run in _runs(samples):
            counts += np.bincount(run.astype(np.int64) - low, minlength=len(counts))
        centres = low + np.arange(len(counts), dtype=np.float64)
    else:
        counts = np.zeros(OTSU_BINS, dtype=np.int64)
        # Binned in the samples' dtype, as numpy.histogram of the whole array
        # bins them, unless their range overflows it (float32 samples near
        # ±3e38): then in float64.
        with np.errstate(over="ignore"):
            wide = samples.dtype.kind == "f" and not np.isfinite(np.subtract(high, low, dtype=samples.dtype))
        for run in _runs(samples):
            run = run.astype(np.float64) if wide else run
            run_counts, edges = np.histogram(run, bins=OTSU_BINS, range=(float(low), float(high)))
            counts += run_counts
        centres = (edges[:-1] + edges[1:]) / 2
    counts = counts.astype(np.float64)
    # Class weights and means for every split between bin i and bin i + 1.
    weight_below = np.cumsum(counts)
    weight_above = np.cumsum(counts[::-1])[::-1]
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        mean_below = np.cumsum(counts * centres) / weight_below
        mean_above = (np.cumsum((counts * centres)[::-1]) / weight_above[::-1])[::-1]
        between = weight_below[:-1] * weight_above[1:] * (mean_below[:-1] - mean_above[1:]) ** 2
    threshold = float(centres[np.nanargmax(between)])
    return threshold + 0.5 if per_value else threshold


def _percentile(samples, extremes, percentile):
    """numpy.percentile of the finite samples (its linear method, to the
    bit), from the two order statistics it interpolates between, found
    without sorting a copy of the samples."""
    count = sum(run.size for run in _runs(samples))
    # numpy's virtual index of the linear method.
    index = (count - 1) * (percentile / 100)
    if index >= count - 1:
        return float(samples.dtype.type(extremes[1]))
    if index < 0:
        return float(samples.dtype.type(extremes[0]))
    below = math.floor(index)
    weight = index - below
    lower = _order_statistic(samples, below)
    upper = _next_order_statistic(samples, lower, below)
    with np.errstate(over="ignore"):
        wraps = samples.dtype.kind != "f" or not np.isfinite(upper - lower)
    if wraps:
        # numpy subtracts in the samples' dtype, where integers wrap and
        # float32 overflows: here in float64.
        lower, upper = np.float64(lower), np.float64(upper)
    # numpy's _lerp.
    difference = upper - lower
    value = lower + difference * weight
    if weight >= 0.5:
        value = upper - difference * (1 - weight)
    return float(value)


def _sort_keys(values):
    """int64 keys in the order of the values: integers as they are (uint64
    shifted down by 2^63), floats by their bits with the negative ones
    reversed (float32 in 32 bits, so that two passes narrow them down)."""
    if values.dtype.kind == "f":
        bits = values.view(np.int32 if values.dtype == np.float32 else np.int64).astype(np.int64)
        return np.where(bits < 0, bits ^ _SIGNIFICAND_MASK[values.dtype.itemsize], bits)
    if values.dtype == np.uint64:
        return (values ^ np.uint64(1 << 63)).view(np.int64)
    return values.astype(np.int64)


# The bits below the sign of a float32 and a float64.
_SIGNIFICAND_MASK = {4: np.int64(0x7FFFFFFF), 8: np.int64(0x7FFFFFFFFFFFFFFF)}


def _key_range(dtype):
    """The least and the greatest key of a sample of ``dtype``."""
    if dtype.kind == "f":
        return tuple(int(_sort_keys(np.array([value], dtype=dtype))[0]) for value in (-np.inf, np.inf))
    if dtype == np.uint64:
        return np.iinfo(np.int64).min, np.iinfo(np.int64).max
    return int(np.iinfo(dtype).min), int(np.iinfo(dtype).max)


def _value_of_key(key, dtype):
    """The sample value of a key of _sort_keys, in ``dtype``."""
    key = np.int64(key)
    if dtype.kind == "f":
        bits = key ^ _SIGNIFICAND_MASK[dtype.itemsize] if key < 0 else key
        return bits.astype(np.int32 if dtype == np.float32 else np.int64).view(dtype)
    if dtype == np.uint64:
        return (key.view(np.uint64) ^ np.uint64(1 << 63)).astype(np.uint64)
    return dtype.type(key)


def _order_statistic(samples, rank):
    """The finite sample of 0-based ``rank`` in ascending order: the key range
    that holds it narrowed by counting keys in 2^16 bins a pass (one pass for
    8- and 16-bit integers, two for float32), until the samples left fit a
    small sort."""
    low, high = _key_range(samples.dtype)  # keys in [low, high]
    while True:
        # Bins of 2^shift keys each; Python integers, which cannot overflow.
        shift = max((high - low).bit_length() - 16, 0)
        counts = np.zeros(1 << 16, dtype=np.int64)
        for run in _runs(samples):
            keys = _sort_keys(run)
            inside = keys[(keys >= low) & (keys <= high)]
            # keys - low wraps in int64 but is exact as an unsigned difference.
            bins = (inside - np.int64(low)).view(np.uint64) >> np.uint64(shift)
            counts += np.bincount(bins.view(np.int64), minlength=1 << 16)
        if int(counts.sum()) <= SMALL_SORT:
            return _in_key_range(samples, low, high)[rank]
        cumulative = np.cumsum(counts)
        chosen = int(np.searchsorted(cumulative, rank, side="right"))
        rank -= int(cumulative[chosen - 1]) if chosen else 0
        low, high = low + (chosen << shift), min(high, low + ((chosen + 1) << shift) - 1)
        if shift == 0:
            return _value_of_key(low, samples.dtype)


def _next_order_statistic(samples, value, rank):
    """The finite sample of ``rank + 1``, given ``value``, that of ``rank``:
    ``value`` again when more samples are at most it, else the least sample
    above it."""
    at_most = sum(int(np.count_nonzero(run <= value)) for run in _runs(samples))
    if at_most > rank + 1:
        return value
    return min(run[run > value].min() for run in _runs(samples) if (run > value).any())


def _in_key_range(samples, low, high):
    """The finite samples whose keys lie in [low, high], sorted."""
    picked = [run[(keys >= low) & (keys <= high)] for run in _runs(samples) for keys in (_sort_keys(run),)]
    return np.sort(np.concatenate(picked))
