"""Plain numpy trilinear interpolation with the rounding of grid_interp_cpu,
or of the device forms' grid_interp_cuda: the reference the exact grid
interpolation is held to bit for bit.

Coordinates are truncated toward zero (after saturating to the int32 range;
NaN keeps a NaN fraction), the fractions are formed in float32, the
neighbours are clamped to each axis, and the blends run along x, then y, then
z, each as float32(double(a) * (1 - double(t)) + double(float32(b * t))): on
the CPU with the product rounded to double before the sum, on the device with
one rounding of the whole double expression (a fused multiply-add).
"""

import math
from fractions import Fraction

import numpy as np

INT32_LOWEST = np.float32(-(2.0**31))
INT32_HIGHEST = np.float32(2147483520.0)  # the largest float32 below 2^31


def split_coordinate(v):
    """Integer part (int32, truncated toward zero) and float32 fraction."""
    v = np.asarray(v, dtype=np.float32)
    nan = np.isnan(v)
    clamped = np.clip(np.where(nan, np.float32(0), v), INT32_LOWEST, INT32_HIGHEST)
    i = np.trunc(clamped).astype(np.int32)
    f = np.where(nan, v, clamped - i.astype(np.float32))
    return i, f


def blend(a, b, t):
    """a * (1 - t) + b * t: first product in double, second in float32,
    sum in double, rounded once to float32."""
    with np.errstate(invalid="ignore", over="ignore"):
        weighted_a = a.astype(np.float64) * (1.0 - t.astype(np.float64))
        weighted_b = (b * t).astype(np.float64)
        return (weighted_a + weighted_b).astype(np.float32)


def fused_blend_of_one(a, b, t):
    """a * (1 - t) + b * t as one fused multiply-add in double, rounded to
    float32; exact arithmetic stands in for the fused multiply-add."""
    weight = 1.0 - float(t)
    with np.errstate(invalid="ignore"):
        weighted_b = float(np.float32(b) * np.float32(t))
    separate = weight * float(a) + weighted_b
    if not all(map(math.isfinite, (weight, float(a), weighted_b))):
        # NaN and infinities come out alike with one rounding or two.
        return np.float32(separate)
    exact = Fraction(weight) * Fraction(float(a)) + Fraction(weighted_b)
    if exact == 0:
        # Two zeros, or terms that cancel exactly: nothing is rounded, and the
        # separate sum gives the zero its sign as the fused one does.
        return np.float32(separate)
    return np.float32(float(exact))


fused_blend = np.vectorize(fused_blend_of_one, otypes=[np.float32])


def grid_interp_reference(vol, points, fused=False):
    """vol: float32 [C, Nz, Ny, Nx]; points: float32 [Np, 3 or more] of (x, y, z).
    Returns float32 [Np, C], with the blends of the device forms if `fused`."""
    vol = np.asarray(vol, dtype=np.float32)
    points = np.asarray(points, dtype=np.float32)
    _, nz, ny, nx = vol.shape
    (ix, fx), (iy, fy), (iz, fz) = (split_coordinate(points[:, axis]) for axis in range(3))
    # Widened before + 1 so that the far end of the int32 range cannot wrap.
    ix, iy, iz = (i.astype(np.int64) for i in (ix, iy, iz))
    x0, x1 = np.clip(ix, 0, nx - 1), np.clip(ix + 1, 0, nx - 1)
    y0, y1 = np.clip(iy, 0, ny - 1), np.clip(iy + 1, 0, ny - 1)
    z0, z1 = np.clip(iz, 0, nz - 1), np.clip(iz + 1, 0, nz - 1)

    mix = fused_blend if fused else blend

    def along_x(z, y):
        return mix(vol[:, z, y, x0], vol[:, z, y, x1], fx)

    c0 = mix(along_x(z0, y0), along_x(z0, y1), fy)
    c1 = mix(along_x(z1, y0), along_x(z1, y1), fy)
    return np.ascontiguousarray(mix(c0, c1, fz).T)
