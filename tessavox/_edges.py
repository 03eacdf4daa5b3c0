"""The differentiable tensor arithmetic of a mesh's vertices: where each
vertex lies on its grid edge, the gradient of that place with respect to the
samples, values and normals interpolated at the vertices, and the map from
sample units to world units.

Vertices are named by edge keys: ``3 * flat index of the edge's lower sample
+ axis`` (0 for x, 1 for y, 2 for z).
"""

import torch


def to_world(vertices: torch.Tensor, spacing: tuple, origin: tuple) -> torch.Tensor:
    """``origin + spacing * vertices`` for vertices [V, 3] in sample units."""
    # Rounded once per operation on every device.
    if spacing != (1.0, 1.0, 1.0):
        vertices = vertices * vertices.new_tensor(spacing)
    if origin != (0.0, 0.0, 0.0):
        vertices = vertices + vertices.new_tensor(origin)
    return vertices


def edge_samples(samples: torch.Tensor, keys: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
    """Flat indices of the lower and upper sample of each key's edge, and its axis."""
    nz, ny, nx = samples.shape
    axis = keys % 3
    lower = keys // 3
    # Not a table of strides: torch.tensor([1, nx, nx * ny]) would fix the
    # sizes of a graph that torch.compile traces with dynamic shapes.
    stride = torch.where(axis == 0, 1, torch.where(axis == 1, nx, nx * ny))
    return lower, lower + stride, axis


def vertex_gradient(
    samples: torch.Tensor, keys: torch.Tensor, level: float, grad_vertices: torch.Tensor
) -> torch.Tensor:
    """The gradient of the samples from that of the vertices of ``keys``.

    Each vertex moves along its edge by the weight t = (level - lower) /
    (upper - lower), so d position / d lower = (t - 1) / (upper - lower) and
    d position / d upper = -t / (upper - lower). Where t is 0 or 1 the vertex
    sits on a sample and its gradient is zero, as it is for a vertex placed
    in the middle of an edge with a NaN sample. Plain tensor operations, which
    autograd differentiates again for second derivatives.
    """
    flat = samples.reshape(-1)
    lower, upper, axis = edge_samples(samples, keys)
    a, b = flat[lower], flat[upper]
    span = b - a
    t = (level - a) / span
    on_edge = (t > 0) & (t < 1)
    grad = grad_vertices.gather(1, axis[:, None]).squeeze(1) / span
    grad_a = torch.where(on_edge, grad * (t - 1), 0)
    grad_b = torch.where(on_edge, -grad * t, 0)
    grad_samples = torch.zeros_like(flat).index_add_(0, lower, grad_a).index_add_(0, upper, grad_b)
    return grad_samples.view_as(samples)


def values_at(values: torch.Tensor, samples: torch.Tensor, keys: torch.Tensor, level: float) -> torch.Tensor:
    """``values`` ([Nz, Ny, Nx] or [C, Nz, Ny, Nx]) at the vertices of
    ``keys``, interpolated along each edge with the weight that placed the
    vertex: [V] or [V, C] in the samples' dtype."""
    lower, upper, _ = edge_samples(samples, keys)
    flat = samples.reshape(-1)
    a, b = flat[lower], flat[upper]
    # As the native code weighs the edge: the middle where the weight is NaN.
    t = (level - a) / (b - a)
    t = torch.where(t.isnan(), 0.5, t)
    channels = values.to(samples.dtype).reshape(-1, samples.numel())
    interpolated = (1 - t) * channels[:, lower] + t * channels[:, upper]
    return interpolated[0] if values.dim() == 3 else interpolated.T


def _sample_gradient(samples, flat_index, spacing):
    """The volume's gradient (d/dx, d/dy, d/dz) in world units at the samples
    ``flat_index``: central differences, one-sided at the border."""
    shape = samples.shape
    flat = samples.reshape(-1)
    # (k, j, i) by division: torch.unravel_index would fix the shape of a
    # graph that torch.compile traces with dynamic sizes.
    _, ny, nx = shape
    position = (flat_index // (ny * nx), flat_index // nx % ny, flat_index % nx)
    columns = []
    for axis, step in ((2, spacing[0]), (1, spacing[1]), (0, spacing[2])):
        stride = samples.stride(axis)
        n = position[axis]
        below = torch.clamp(n - 1, min=0)
        above = torch.clamp(n + 1, max=shape[axis] - 1)
        difference = flat[flat_index + (above - n) * stride] - flat[flat_index + (below - n) * stride]
        columns.append(difference / ((above - below).to(samples.dtype) * step))
    return torch.stack(columns, dim=1)


def normals(samples: torch.Tensor, keys: torch.Tensor, level: float, spacing: tuple, inside: str) -> torch.Tensor:
    """Unit normals at the vertices of ``keys``, pointing out of the object:
    the volume's gradient interpolated along each edge like the vertex. The
    formula of the native vertex_normals, in tensor operations that autograd
    differentiates, for samples that require gradients."""
    lower, upper, _ = edge_samples(samples, keys)
    flat = samples.reshape(-1)
    t = ((level - flat[lower]) / (flat[upper] - flat[lower])).nan_to_num(0.5)[:, None]
    gradient = (1 - t) * _sample_gradient(samples, lower, spacing) + t * _sample_gradient(samples, upper, spacing)
    if inside == "above":
        gradient = -gradient
    # Next to an infinite sample the infinite differences outweigh the finite
    # ones: the normal follows them alone. NaN differences count as zero.
    infinite = gradient.isinf()
    gradient = torch.where(infinite.any(dim=1, keepdim=True), torch.where(infinite, gradient.sign(), 0), gradient)
    gradient = gradient.nan_to_num(nan=0.0)
    # Scaled to its largest component first, so that its square neither
    # overflows nor underflows.
    scale = gradient.abs().amax(dim=1, keepdim=True)
    gradient = torch.where(scale > 0, gradient / scale, 0)
    length = gradient.square().sum(dim=1, keepdim=True).sqrt()
    return torch.where(length > 0, gradient / length, 0)
