"""Trilinear interpolation in plain torch operations, differentiated by autograd:
the float64 reference for the gradients of tessavox.grid_interp.

Same rules as the extension: coordinates saturate to the int32 range and are
truncated toward zero, the fraction is x - trunc(x) (derivative 1), the
neighbours trunc(x) and trunc(x) + 1 are clamped to each axis, and the value
is the weighted sum of the eight neighbour samples. So in the band (-1, 0) the
first two samples are extrapolated, and where both neighbours clamp to one
sample the derivative along that axis is zero. NaN coordinates are not
handled here; their tests state the expected result directly.
"""

import torch

INT32_LOWEST = -(2.0**31)
INT32_HIGHEST = 2147483520.0  # the largest float32 below 2^31


def grid_interp_torch(vol, points):
    """vol: [C, Nz, Ny, Nx]; points: [Np, 3 or more]. Returns [Np, C]."""
    extents = vol.shape[:0:-1]  # Nx, Ny, Nz
    weights, indices = [], []
    for axis in range(3):
        coordinate = points[:, axis].clamp(INT32_LOWEST, INT32_HIGHEST)
        whole = torch.trunc(coordinate).detach()
        fraction = coordinate - whole
        weights.append((1 - fraction, fraction))
        lo = whole.long()
        indices.append(((lo).clamp(0, extents[axis] - 1), (lo + 1).clamp(0, extents[axis] - 1)))
    value = 0
    for k in range(2):
        for j in range(2):
            for i in range(2):
                samples = vol[:, indices[2][k], indices[1][j], indices[0][i]]  # [C, Np]
                value = value + samples * (weights[0][i] * weights[1][j] * weights[2][k])
    return value.T
