"""Choosing the iso-level of a volume from its samples: Otsu's threshold or a
percentile, for volumes such as MRI or CT whose surface level is not known
in advance (level 0 suits signed distances, not a 0-255 scan)."""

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
            interpolation, as ``numpy.percentile``).
        percentile: for ``method="percentile"``, between 0 and 100.

    Returns:
        The level as a Python float; the samples' value when every finite
        sample is equal.

    Raises:
        ValueError: for an unknown method, a percentile outside [0, 100], or
            a volume without a finite sample.
    """
    check_choice("method", method, LEVEL_METHODS)
    if not 0.0 <= percentile <= 100.0:
        raise ValueError(f"percentile must lie between 0 and 100, got {percentile!r}")
    samples, integers = _finite_samples(volume)
    if samples.size == 0:
        raise ValueError("the volume has no finite sample to choose a level from")
    if method == "percentile":
        return float(np.percentile(samples, percentile))
    return _otsu(samples, integers)


def resolve_level(level: str | float, volume: torch.Tensor | np.ndarray) -> float:
    """The number a level of the command line stands for in ``volume``:
    ``"otsu"``, ``"pNN"`` (the NN-th percentile) or a number."""
    if level == "otsu":
        return suggest_level(volume, "otsu")
    if isinstance(level, str):
        return suggest_level(volume, "percentile", percentile=float(level[1:]))
    return float(level)


def _finite_samples(volume):
    volume = _native.as_real_tensor(volume, "volume")
    # Read in their own dtype (no float64 copy of a large scan); numpy holds
    # neither booleans as numbers nor half floats of torch's kinds.
    samples = volume.detach().reshape(-1)
    if samples.dtype == torch.bool:
        samples = samples.to(torch.uint8)
    if samples.dtype in (torch.float16, torch.bfloat16):
        samples = samples.float()
    samples = samples.cpu().numpy()
    if samples.dtype.kind == "f":
        return samples[np.isfinite(samples)], False
    return samples, True


def _otsu(samples, integers):
    """Otsu's threshold of finite samples: the centre of the histogram bin
    whose split maximises the between-class variance."""
    low, high = samples.min().item(), samples.max().item()
    if low == high:
        return float(low)
    per_value = integers and high - low < INTEGER_BINS
    if per_value:
        counts = np.bincount(samples.astype(np.int64) - low)
        centres = low + np.arange(len(counts), dtype=np.float64)
    else:
        counts, edges = np.histogram(samples, bins=OTSU_BINS, range=(float(low), float(high)))
        centres = (edges[:-1] + edges[1:]) / 2
    counts = counts.astype(np.float64)
    # Class weights and means for every split between bin i and bin i + 1.
    weight_below = np.cumsum(counts)
    weight_above = np.cumsum(counts[::-1])[::-1]
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_below = np.cumsum(counts * centres) / weight_below
        mean_above = (np.cumsum((counts * centres)[::-1]) / weight_above[::-1])[::-1]
    between = weight_below[:-1] * weight_above[1:] * (mean_below[:-1] - mean_above[1:]) ** 2
    threshold = float(centres[np.nanargmax(between)])
    return threshold + 0.5 if per_value else threshold
