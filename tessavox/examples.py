"""A built-in example volume, so the command line needs no data download."""

import math

import torch

# The distances are kept within this many samples of the surface, as fusion
# pipelines keep theirs: each shape is then computed only in the box around
# it, a small part of the volume, and the rest is one fill.
BAND_SAMPLES = 8.0


def _sphere(x, y, z):
    return torch.sqrt((x + 0.55) ** 2 + (y + 0.45) ** 2 + (z - 0.3) ** 2) - 0.38


def _box(x, y, z):
    qx, qy, qz = (x - 0.02).abs() - 0.26, (y - 0.02).abs() - 0.26, (z + 0.3).abs() - 0.26
    outside = torch.sqrt(qx.clamp(min=0) ** 2 + qy.clamp(min=0) ** 2 + qz.clamp(min=0) ** 2)
    return outside + torch.maximum(torch.maximum(qx, qy), qz).clamp(max=0)


def _torus(x, y, z):
    # Its axis runs along y: seen from the camera's side, its hole is open.
    ring = torch.sqrt((x - 0.55) ** 2 + (z - 0.12) ** 2) - 0.3
    return torch.sqrt(ring**2 + (y - 0.5) ** 2) - 0.11


# (distance, (x, y, z) centre of its bounding box, half extents), in the [-1, 1] cube.
SHAPES = [
    (_sphere, (-0.55, -0.45, 0.3), (0.38, 0.38, 0.38)),
    (_box, (0.02, 0.02, -0.3), (0.26, 0.26, 0.26)),
    (_torus, (0.55, 0.5, 0.12), (0.41, 0.11, 0.41)),
]


def _samples_between(low, high, size):
    """The samples of an axis of ``size`` samples over [-1, 1] that lie in
    [low, high], with one more at each end against rounding."""
    to_samples = (size - 1) / 2.0
    return slice(max(0, math.floor((low + 1.0) * to_samples)), min(size, math.ceil((high + 1.0) * to_samples) + 1))


def primitives_sdf(size: int = 128) -> torch.Tensor:
    """Signed distance to a sphere, a box and a torus, sampled on a size^3 grid.

    The three stand apart along the diagonal from (-x, -y) to (+x, +y), so
    that the command line's three-quarter view (from +x, -y, above) shows
    each one whole, the torus's hole included.

    Args:
        size: samples along each axis, at least 2.

    Returns:
        A contiguous float32 tensor [z, y, x], negative inside the shapes, in
        units of samples, and limited to at most ``BAND_SAMPLES`` (8) outside
        them; its zero level set is the union of the three.
    """
    if size < 2:
        raise ValueError(f"size must be at least 2, got {size}")
    to_samples = (size - 1) / 2.0
    band = BAND_SAMPLES / to_samples
    axis = torch.linspace(-1.0, 1.0, size, dtype=torch.float32)
    distance = torch.full((size, size, size), BAND_SAMPLES, dtype=torch.float32)
    for shape_distance, centre, half in SHAPES:
        # Beyond the band around the shape's bounding box, its distance exceeds the band.
        columns, rows, slices = (
            _samples_between(c - h - band, c + h + band, size) for c, h in zip(centre, half, strict=True)
        )
        x, y, z = axis[columns].view(1, 1, -1), axis[rows].view(1, -1, 1), axis[slices].view(-1, 1, 1)
        block = distance[slices, rows, columns]
        torch.minimum(block, shape_distance(x, y, z).mul_(to_samples), out=block)
    return distance
