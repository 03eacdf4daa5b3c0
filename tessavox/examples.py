"""A built-in example volume, so the command line needs no data download."""

import torch


def primitives_sdf(size: int = 128) -> torch.Tensor:
    """Signed distance to a sphere, a box and a torus, sampled on a size^3 grid.

    Args:
        size: samples along each axis, at least 2.

    Returns:
        A contiguous float32 tensor [z, y, x], negative inside the shapes, in
        units of samples; its zero level set is the union of the three.
    """
    if size < 2:
        raise ValueError(f"size must be at least 2, got {size}")
    axis = torch.linspace(-1.0, 1.0, size, dtype=torch.float64)
    z, y, x = torch.meshgrid(axis, axis, axis, indexing="ij")

    sphere = torch.sqrt((x + 0.35) ** 2 + (y - 0.3) ** 2 + z**2) - 0.4

    q = torch.stack([(x - 0.4).abs(), (y + 0.35).abs(), (z - 0.1).abs()]) - 0.25
    box = q.clamp(min=0).norm(dim=0) + q.amax(dim=0).clamp(max=0)

    ring = torch.sqrt(x**2 + (z + 0.2) ** 2) - 0.45
    torus = torch.sqrt(ring**2 + (y + 0.1) ** 2) - 0.12

    distance = torch.minimum(torch.minimum(sphere, box), torus)
    return (distance * (size - 1) / 2.0).to(torch.float32).contiguous()
