"""Volumes shared by the tests, indexed [z, y, x]: each computed in float64
and rounded once to `dtype`."""

import itertools
import math

import numpy as np
import torch


def coordinates(shape):
    """float64 coordinates (x, y, z) of a volume of `shape` (nz, ny, nx), or
    n^3 for an int, each indexed [z, y, x]."""
    if isinstance(shape, int):
        shape = (shape,) * 3
    z, y, x = torch.meshgrid(*(torch.arange(n, dtype=torch.float64) for n in shape), indexing="ij")
    return x, y, z


def sphere(shape, radius=None, center=None, dtype=torch.float32):
    """Signed distance to a sphere, negative inside. By default it is centred
    in the volume with a third of its smallest extent as radius; `center` is
    (x, y, z) in samples."""
    x, y, z = coordinates(shape)
    if center is None:
        center = [(n - 1) / 2 for n in x.shape[::-1]]
    elif isinstance(center, (int, float)):
        center = (center,) * 3
    if radius is None:
        radius = min(x.shape) / 3
    cx, cy, cz = (float(c) for c in center)
    return (((x - cx) ** 2 + (y - cy) ** 2 + (z - cz) ** 2).sqrt() - radius).to(dtype)


def torus(n):
    """Signed distance to a torus about the z axis through the middle of an n^3 volume."""
    x, y, z = coordinates(n)
    c = (n - 1) / 2
    ring = ((x - c) ** 2 + (y - c) ** 2).sqrt() - n / 4
    return ((ring**2 + (z - c) ** 2).sqrt() - n / 10).float()


def gyroid(n, periods=3):
    """A triply periodic surface with `periods` periods along each axis of an
    n^3 volume: open where it meets the border."""
    x, y, z = (2 * math.pi * periods * a / (n - 1) for a in coordinates(n))
    return (x.sin() * y.cos() + y.sin() * z.cos() + z.sin() * x.cos()).float()


def smooth_noise(shape, seed):
    """Random values on a 5^3 lattice, trilinearly interpolated to `shape`."""
    g = torch.Generator().manual_seed(seed)
    coarse = torch.rand(1, 1, 5, 5, 5, generator=g, dtype=torch.float64)
    return torch.nn.functional.interpolate(coarse, size=shape, mode="trilinear")[0, 0].float()


def closed_noise(n, seed, values=None):
    """Random samples inside a border that lies above the level 0 on every
    side, so that every surface is closed. `values` draws from a set (with 0
    among them, samples equal to the level)."""
    g = torch.Generator().manual_seed(seed)
    if values is None:
        inner = torch.rand((n - 2,) * 3, generator=g) * 2 - 1
    else:
        choices = torch.tensor(values, dtype=torch.float32)
        inner = choices[torch.randint(len(values), (n - 2,) * 3, generator=g)]
    return torch.nn.functional.pad(inner, (1,) * 6, value=1.0)


def rough_noise(shape, seed, dtype=torch.float32):
    """Independent random samples in [-1, 1), about one in ten exactly 0 and
    one in thirty NaN, +inf or -inf: a surface at the level 0 that crosses
    almost every cell."""
    g = torch.Generator().manual_seed(seed)
    volume = torch.rand(shape, generator=g, dtype=torch.float64) * 2 - 1
    volume[torch.rand(shape, generator=g) < 0.1] = 0.0
    special = torch.rand(shape, generator=g) < 1 / 30
    choices = torch.tensor([math.nan, math.inf, -math.inf], dtype=torch.float64)
    volume[special] = choices[torch.randint(3, (int(special.sum()),), generator=g)]
    return volume.to(dtype)


def cube(value_at, others, shape=(2, 2, 2)):
    """A volume of `others` with the samples of the dict `value_at` set."""
    vol = torch.full(shape, others, dtype=torch.float32)
    for index, value in value_at.items():
        vol[index] = value
    return vol


def blocks(background, *settings, shape=(8, 8, 8)):
    """A volume of `background` with each (index, value) of `settings` set in turn."""
    vol = torch.full(shape, background, dtype=torch.float32)
    for index, value in settings:
        vol[index] = value
    return vol


BALL = dict(shape=(12, 13, 14), radius=3.7, center=(6.5, 6.0, 5.5))
BORDER_BLOCK = np.s_[0:3, 3:5, 3:5]  # touches the z = 0 face

# name: (volume, level, inside, whether its surface is closed). A sample equal
# to the level is inside for "above" and outside for "below"; NaN is never
# below the level, so inside for "above" and outside for "below".
OPEN_OR_CLOSED = {
    "ball_inside": (lambda: sphere(**BALL), 0.0, "below", True),
    "ball_float64": (lambda: sphere(**BALL, dtype=torch.float64), 0.0, "below", True),
    "ball_through_the_border": (lambda: sphere(**{**BALL, "center": (1.0, 6.0, 5.5)}), 0.0, "below", False),
    "gyroid_open": (lambda: gyroid(15), 0.0, "below", False),
    "cavity_in_a_full_volume": (lambda: -sphere(9, radius=2.0), 0.0, "below", True),
    "block_at_level_on_border_above": (lambda: blocks(0.0, (BORDER_BLOCK, 1.0)), 1.0, "above", False),
    "block_at_level_within_above": (lambda: blocks(0.0, (np.s_[2:5, 3:5, 3:5], 1.0)), 1.0, "above", True),
    "block_below_a_border_at_level": (
        lambda: blocks(1.0, (np.s_[0], 0.0), (np.s_[1:4, 3:5, 3:5], -1.0)),
        0.0,
        "below",
        True,
    ),
    "nan_on_border_above": (lambda: blocks(0.0, (BORDER_BLOCK, math.nan)), 0.5, "above", False),
    "inside_beside_nan_on_border_below": (
        lambda: blocks(1.0, (BORDER_BLOCK, math.nan), (np.s_[3, 3, 3], -1.0)),
        0.0,
        "below",
        True,
    ),
}


def blocks_of(volume, cuts, below):
    """Each block of `volume` cut at `cuts` (per axis, the first sample of
    every block but the first), read with `below` ghost samples under its
    core and two above it where the volume has them: (block, placement)."""
    shape = volume.shape
    bounds = [[0, *c, n] for c, n in zip(cuts, shape, strict=True)]
    for index in itertools.product(*(range(len(b) - 1) for b in bounds)):
        start = [bounds[a][index[a]] for a in range(3)]
        stop = [bounds[a][index[a] + 1] for a in range(3)]
        read_start = [max(s - below, 0) for s in start]
        read_stop = [min(s + 2, n) for s, n in zip(stop, shape, strict=True)]
        block = volume[tuple(slice(a, b) for a, b in zip(read_start, read_stop, strict=True))].contiguous()
        placement = dict(
            offset=read_start,
            whole_shape=list(shape),
            core_begin=[s - r for s, r in zip(start, read_start, strict=True)],
            core_end=[min(s, n - 1) - r for s, n, r in zip(stop, shape, read_start, strict=True)],
        )
        yield block, placement
