"""Iso-surfaces of volumes as indexed, watertight triangle meshes.

The native core (``marching_cubes`` of the form ``tessavox._native`` picks for
the volume's device) places one vertex on every grid edge that crosses the
level and returns vertices in index units; this module converts the input,
maps the vertices to world units, adds normals and gradients, and converts
numpy inputs back to numpy.
"""

import math
import numbers
from collections.abc import Callable, Sequence
from typing import Literal

import numpy as np
import torch

from . import _native
from ._native import NativeForm

INSIDE_CHOICES = ("below", "above")


def marching_cubes(
    volume: torch.Tensor | np.ndarray,
    level: float | torch.Tensor | Sequence[float] = 0.0,
    *,
    spacing: Sequence[float] = (1.0, 1.0, 1.0),
    origin: Sequence[float] = (0.0, 0.0, 0.0),
    inside: Literal["below", "above"] = "below",
    normals: bool = False,
    allow_degenerate: bool = True,
    values: torch.Tensor | np.ndarray | None = None,
    mask: torch.Tensor | np.ndarray | None = None,
    step_size: int = 1,
    progress: Callable[[int, int], None] | None = None,
) -> tuple[torch.Tensor, ...] | tuple[np.ndarray, ...] | list[tuple]:
    """Extracts the iso-surface ``volume == level`` as an indexed triangle mesh.

    Args:
        volume: a 3-D torch tensor or numpy array indexed ``[z, y, x]``
            (x along the last axis), of any real or boolean dtype (a mask
            counts as 0 and 1) and any memory layout (reversed numpy views and
            arrays at odd offsets included), on any device. It is read, never
            modified.
        level: the iso-level. A sample is *below* when ``sample < level``;
            NaN is never below. A sequence of levels (a list, a tuple, a 1-D
            array or tensor) gives a list of meshes, one per level, each
            equal bit for bit to the mesh of that level alone.
        spacing: the distance between neighbouring samples along x, y and z
            (the order of the vertex columns, i.e. the reverse of the array
            axes): a CT volume of shape ``[slices, rows, columns]`` with
            0.7 mm pixels and 2.5 mm slices has ``spacing=(0.7, 0.7, 2.5)``.
        origin: the world position (x, y, z) of the sample ``volume[0, 0, 0]``.
        inside: ``"below"`` when the object is where samples are below the
            level (signed distances), ``"above"`` when it is where they are at
            or above it (densities, CT). Triangles wind counter-clockwise seen
            from outside the object, so face normals point out of it.
        normals: also return unit vertex normals, from the volume's gradient
            (central differences, one-sided at the border), pointing out of
            the object.
        allow_degenerate: with False, vertices at the same position (in the
            returned world coordinates) are merged and the triangles that
            collapse are dropped, as scikit-image does.
        values: another volume of the same shape [Nz, Ny, Nx], or channels
            [C, Nz, Ny, Nx], on the volume's device: also return its values
            at the vertices, interpolated along each vertex's edge with the
            vertex's own weight (trilinear interpolation at the vertex).
        mask: booleans of the volume's shape: a cell gives triangles only
            when the mask holds True at its far corner, the sample of highest
            indices among its eight, as scikit-image's ``mask`` keeps cells.
            Vertices of no kept cell are dropped. The surface stays watertight
            where the kept cells hold it whole.
        step_size: mesh every ``step_size``-th sample along each axis,
            ``volume[::s, ::s, ::s]`` with the spacing ``s`` times larger, as
            scikit-image's ``step_size`` does: a coarser, lighter mesh. The mask
            and values are read at the same samples.
        progress: a callable ``progress(done, total)``, called on the calling
            thread as the work advances, ``done`` reaching ``total`` at the end;
            once with ``(total, total)`` for a volume without cells.

    Returns:
        ``(vertices, faces)``, followed by ``normals`` with ``normals=True``
        and ``values`` when ``values`` is given, on the volume's device
        (numpy arrays for a numpy volume); a list of them for a sequence of
        levels:

        - vertices [V, 3]: (x, y, z) in world units,
          ``origin + spacing * (i, j, k)`` for the fractional sample index
          (i, j, k); float64 for float64, longdouble and 32/64-bit integer
          volumes, float32 otherwise. The spacing and origin must keep every
          vertex finite and the spacing normal in that dtype. They carry
          gradients, first and second, with respect to the volume when it
          requires them.
        - faces [F, 3]: int64 indices into vertices, as torch indexes.
        - normals [V, 3]: same dtype as vertices; zero where the gradient
          is zero or undefined (NaN samples), and along the infinite
          differences next to an infinite sample.
        - values [V] for a volume of values, [V, C] for channels: same dtype
          as vertices.

        A volume without surface, or with an extent below 2, gives
        ``[0, 3]`` outputs.
    """
    device = volume.device if isinstance(volume, torch.Tensor) else torch.device("cpu")
    return extract_surface(
        _native.for_device(device),
        volume,
        level,
        spacing=spacing,
        origin=origin,
        inside=inside,
        normals=normals,
        allow_degenerate=allow_degenerate,
        values=values,
        mask=mask,
        step_size=step_size,
        progress=progress,
    )


def extract_surface(
    form: NativeForm,
    volume: torch.Tensor | np.ndarray,
    level: float | torch.Tensor,
    *,
    spacing: Sequence[float],
    origin: Sequence[float],
    inside: Literal["below", "above"],
    normals: bool,
    allow_degenerate: bool,
    progress: Callable[[int, int], None] | None,
    values: torch.Tensor | np.ndarray | None = None,
    mask: torch.Tensor | np.ndarray | None = None,
    step_size: int = 1,
) -> tuple[torch.Tensor, ...] | tuple[np.ndarray, ...] | list[tuple]:
    """``marching_cubes`` on the native functions of ``form``, so that tests run
    it on the emulated device; the arguments are those of ``marching_cubes``."""
    is_numpy = isinstance(volume, np.ndarray)
    volume = _as_volume(volume)
    levels = _as_levels(level)
    spacing = _as_triple("spacing", spacing, positive=True)
    origin = _as_triple("origin", origin, positive=False)
    if inside not in INSIDE_CHOICES:
        raise ValueError(f"inside must be one of {INSIDE_CHOICES}, got {inside!r}")
    _check_flag("normals", normals)
    _check_flag("allow_degenerate", allow_degenerate)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, got {type(progress).__name__}")

    step_size = _as_step(step_size)
    values = None if values is None else _as_values(values, volume, step_size)
    cell_mask = None if mask is None else _cell_mask(mask, volume, step_size)
    if step_size > 1:
        volume = volume[::step_size, ::step_size, ::step_size]
        spacing = tuple(step_size * s for s in spacing)

    dtype = compute_dtype(volume.dtype)
    check_placement(spacing, origin, volume.shape, dtype)
    samples = _native.native_layout(volume, dtype)
    options = dict(spacing=spacing, origin=origin, inside=inside, normals=normals, allow_degenerate=allow_degenerate)
    if not isinstance(levels, list):
        mesh = _surface_at(form, samples, levels, values, cell_mask, progress, **options)
        return _outputs(mesh, is_numpy)
    meshes = []
    for index, one_level in enumerate(levels):
        # One progress over all the levels, each taking an equal share.
        share = None if progress is None else _level_progress(progress, index, len(levels))
        meshes.append(_outputs(_surface_at(form, samples, one_level, values, cell_mask, share, **options), is_numpy))
    return meshes


def _surface_at(
    form, samples, level, values, cell_mask, progress, *, spacing, origin, inside, normals, allow_degenerate
):
    """The mesh of ``samples`` (in the compute dtype, as native code reads it)
    at one level: (vertices, faces[, normals][, values]) as tensors."""
    # The level as the native code compares with it: rounded to the dtype.
    level = round_to(level, samples.dtype)
    flip = inside == "above"
    differentiable = samples.requires_grad and torch.is_grad_enabled()
    # Without gradients the mesher writes the normals with the vertices,
    # pointing where the faces do: out of the object.
    native_normals = normals and not differentiable
    # The CPU finds the vertices that meet from their grid positions alone.
    merge_by_keys = not allow_degenerate and form.coincident_vertices is None
    need_keys = differentiable or values is not None or cell_mask is not None or merge_by_keys
    reported = []

    def report(done, total):
        reported.append(True)
        progress(done, total)

    normal_spacing = list(spacing) if native_normals else None
    with torch.no_grad():
        if progress is None:
            mesh = form.marching_cubes(
                samples.detach(), level, flip, need_keys, cell_mask, normal_spacing=normal_spacing
            )
        else:
            mesh = form.marching_cubes_with_progress(
                samples.detach(), level, flip, need_keys, report, cell_mask, normal_spacing=normal_spacing
            )
    vertices, faces, keys, vertex_normals = mesh
    if not native_normals:
        vertex_normals = None
    if progress is not None and not reported:
        # The native code reports per slice of cells; a volume without cells
        # still ends its progress.
        total = max(2 * samples.shape[0], 1)
        progress(total, total)
    if cell_mask is not None:
        vertices, faces, used = drop_unused_vertices(vertices, faces)
        keys = keys[used]
        if vertex_normals is not None:
            vertex_normals = vertex_normals[used]
    grid_vertices = vertices
    if differentiable:
        vertices = _EdgeVertices.apply(samples, vertices, keys, level)

    vertices = _to_world(vertices, spacing, origin)
    if not allow_degenerate:
        vertices, faces, (keys, vertex_normals) = _merge_coincident(
            form, vertices, grid_vertices, faces, (keys, vertex_normals), samples, spacing, origin
        )
    outputs = [vertices, faces]
    if normals and differentiable:
        # Tensor operations, which carry the gradients of the samples.
        outputs.append(_normals(samples, keys, level, spacing, inside))
    elif normals:
        outputs.append(vertex_normals)
    if values is not None:
        outputs.append(_values_at(values, samples, keys, level))
    return tuple(outputs)


def register_operator(namespace: str) -> None:
    """Gives the marching cubes operators of ``namespace`` their fake forms:
    the mesher's vertex and face counts are sizes that only the data decides."""

    def fake(
        volume,
        level,
        flip,
        edge_keys,
        cell_mask=None,
        offset=None,
        whole_shape=None,
        core_begin=None,
        core_end=None,
        normal_spacing=None,
    ):
        context = torch.library.get_ctx()
        vertex_count, face_count = context.new_dynamic_size(), context.new_dynamic_size()
        return (
            volume.new_empty(vertex_count, 3),
            volume.new_empty(face_count, 3, dtype=torch.int64),
            volume.new_empty(vertex_count if edge_keys else 0, dtype=torch.int64),
            volume.new_empty(0 if normal_spacing is None else vertex_count, 3),
        )

    def normals_fake(samples, keys, level, spacing, outward_up):
        return samples.new_empty(keys.shape[0], 3)

    torch.library.register_fake(f"{namespace}::marching_cubes", fake)
    torch.library.register_fake(f"{namespace}::vertex_normals", normals_fake)


def _register_merge_operators() -> None:
    """Gives the CPU's merge of coincident vertices its fake forms."""

    @torch.library.register_fake("tessavox::coincident_vertices")
    def _(vertices, grid_vertices, sample_positions, extents):
        return vertices.new_empty(torch.library.get_ctx().new_dynamic_size(), 2, dtype=torch.int64)

    @torch.library.register_fake("tessavox::merge_vertices_")
    def _(faces, merged, vertex_count):
        context = torch.library.get_ctx()
        return faces.new_empty(()), faces.new_empty(context.new_dynamic_size())

    @torch.library.register_fake("tessavox::remove_rows_")
    def _(rows, removed):
        return None


register_operator("tessavox")
_register_merge_operators()


def _outputs(mesh, is_numpy):
    if is_numpy:
        return tuple(t.detach().numpy() for t in mesh)
    return mesh


def _level_progress(progress, index, count):
    def report(done, total):
        progress(index * total + done, count * total)

    return report


def compute_dtype(dtype: torch.dtype) -> torch.dtype:
    """The dtype of the vertices, and of the samples as they are compared.

    Args:
        dtype: the volume's dtype.

    Returns:
        float64 for float64 and for 32/64-bit integers (which float32 cannot
        hold exactly), float32 for every other real dtype and for booleans.
    """
    wide = (torch.float64, torch.int32, torch.int64, torch.uint32, torch.uint64)
    return torch.float64 if dtype in wide else torch.float32


def _as_volume(volume):
    volume = _native.as_real_tensor(volume, "volume")
    if volume.dim() != 3:
        raise ValueError(f"volume must be 3-dimensional [z, y, x], got shape {tuple(volume.shape)}")
    return volume


def _as_level(level):
    if isinstance(level, torch.Tensor) and level.numel() == 1:
        level = level.item()
    if not isinstance(level, numbers.Real) or isinstance(level, bool):
        raise TypeError(f"level must be a real number, got {type(level).__name__}")
    if math.isnan(level):
        raise ValueError("level must not be NaN")
    return float(level)


def _as_levels(level):
    """One level as a float, or a sequence of levels as a list of floats."""
    if isinstance(level, np.ndarray) and level.ndim == 0:
        level = level.item()
    is_sequence = isinstance(level, list | tuple | np.ndarray) or (
        isinstance(level, torch.Tensor) and level.numel() != 1
    )
    if not is_sequence:
        return _as_level(level)
    if isinstance(level, torch.Tensor | np.ndarray) and level.ndim != 1:
        raise ValueError(f"levels must be one number or a 1-D sequence, got shape {tuple(level.shape)}")
    if len(level) == 0:
        raise ValueError("levels must hold at least one level")
    return [_as_level(one.item() if isinstance(one, torch.Tensor | np.generic) else one) for one in level]


def _as_step(step_size):
    if not isinstance(step_size, numbers.Integral) or isinstance(step_size, bool):
        raise TypeError(f"step_size must be a whole number, got {step_size!r}")
    if step_size < 1:
        raise ValueError(f"step_size must be at least 1, got {step_size}")
    return int(step_size)


def _as_tensor_beside(array, name, volume):
    """``array`` as a tensor on the volume's device; numpy arrays are taken as they are."""
    array = _native.as_real_tensor(array, name)
    if array.device != volume.device:
        raise ValueError(f"{name} must be on the volume's device {volume.device}, got {array.device}")
    return array


def _as_values(values, volume, step_size):
    values = _as_tensor_beside(values, "values", volume)
    if values.shape[-3:] != volume.shape or values.dim() not in (3, 4):
        raise ValueError(
            f"values must be [Nz, Ny, Nx] or [C, Nz, Ny, Nx] with the volume's shape {tuple(volume.shape)}, "
            f"got {tuple(values.shape)}"
        )
    return values[..., ::step_size, ::step_size, ::step_size]


def _cell_mask(mask, volume, step_size):
    """The mask as the native code reads it: uint8 [Nz, Ny, Nx] of the stepped
    samples, nonzero at the lowest corner of each cell that gives triangles,
    which is where the mask holds True at the cell's far corner."""
    mask = _as_tensor_beside(mask, "mask", volume)
    if mask.shape != volume.shape:
        raise ValueError(f"mask must have the volume's shape {tuple(volume.shape)}, got {tuple(mask.shape)}")
    if mask.dtype != torch.bool:
        raise TypeError(f"mask must hold booleans, got {mask.dtype}")
    mask = mask[::step_size, ::step_size, ::step_size]
    cells = torch.zeros(mask.shape, dtype=torch.uint8, device=mask.device)
    cells[:-1, :-1, :-1] = mask[1:, 1:, 1:]
    return cells


def _check_flag(name, value):
    # "no" and other truthy strings would otherwise count as True.
    if not isinstance(value, bool | np.bool_):
        raise TypeError(f"{name} must be True or False, got {value!r}")


def _as_triple(name, value, positive):
    # Strings and bytes are sequences of characters; sets and mappings have no order.
    if isinstance(value, str | bytes | bytearray) or not isinstance(value, Sequence | np.ndarray | torch.Tensor):
        raise TypeError(f"{name} must be three numbers (x, y, z), got {value!r}")
    try:
        values = tuple(float(v) for v in value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be three numbers (x, y, z), got {value!r}") from None
    if len(values) != 3 or not all(math.isfinite(v) for v in values):
        raise ValueError(f"{name} must be three finite numbers (x, y, z), got {value!r}")
    if positive and not all(v > 0 for v in values):
        raise ValueError(f"{name} must be positive, got {value!r}")
    return values


def round_to(value: float, dtype: torch.dtype) -> float:
    """``value`` rounded to the nearest ``dtype`` (float32 or float64), ties to
    even, ±inf beyond its range, as a tensor of that dtype would hold it.
    Plain arithmetic on Python floats, which torch.compile folds into
    constants where a tensor's ``item()`` would break the graph."""
    if dtype == torch.float64 or value == 0 or not math.isfinite(value):
        return value
    # The float32 quantum at value: 24 significant bits, down to 2^-149 for
    # subnormals. Scaling by powers of two is exact; round() ties to even.
    exponent = math.frexp(value)[1]
    quantum = max(exponent - 24, -149)
    rounded = math.copysign(math.ldexp(round(math.ldexp(value, -quantum)), quantum), value)
    return rounded if abs(rounded) <= _FLOAT32_MAX else math.copysign(math.inf, value)


_FLOAT32_MAX = torch.finfo(torch.float32).max
# Magnitudes from which a value rounds to infinity: the largest finite value
# plus half its last place (2^128 - 2^103 for float32).
_OVERFLOW = {torch.float32: 2.0**128 - 2.0**103, torch.float64: math.inf}


def check_placement(
    spacing: tuple[float, float, float], origin: tuple[float, float, float], shape: Sequence[int], dtype: torch.dtype
) -> None:
    """Refuses (``ValueError``) a spacing and origin whose vertices the dtype
    cannot hold: a spacing that rounds to zero or a subnormal, or a vertex of
    a volume of ``shape`` ([z, y, x]) beyond the dtype's range."""
    limits = torch.finfo(dtype)
    spacing_d = [round_to(s, dtype) for s in spacing]
    origin_d = [round_to(o, dtype) for o in origin]
    if not all(limits.tiny <= s <= limits.max for s in spacing_d):
        raise ValueError(
            f"spacing {spacing} does not fit the vertex dtype {dtype}: each must lie between "
            f"{limits.tiny:g} and {limits.max:g}"
        )
    # The far corner, whose size may be symbolic while torch.compile traces:
    # compared with the least magnitude that rounds to infinity in the dtype.
    last = [max(n - 1, 0) for n in reversed(shape)]
    far = [n * s + o for n, s, o in zip(last, spacing_d, origin_d, strict=True)]
    if not all(math.isfinite(o) for o in origin_d) or not all(abs(v) < _OVERFLOW[dtype] for v in far):
        raise ValueError(
            f"spacing {spacing} and origin {origin} place vertices beyond the range of the vertex dtype {dtype}"
        )


def _to_world(vertices, spacing, origin):
    # origin + spacing * index, rounded once per operation on every device.
    if spacing != (1.0, 1.0, 1.0):
        vertices = vertices * vertices.new_tensor(spacing)
    if origin != (0.0, 0.0, 0.0):
        vertices = vertices + vertices.new_tensor(origin)
    return vertices


def _edge_samples(samples, keys):
    """Flat indices of the lower and upper sample of each key's edge, and its axis."""
    nz, ny, nx = samples.shape
    axis = keys % 3
    lower = keys // 3
    # index_select, not indexing: the latter is several times slower on
    # millions of vertices.
    strides = torch.tensor([1, nx, nx * ny], dtype=keys.dtype, device=keys.device)
    return lower, lower + strides.index_select(0, axis), axis


class _EdgeVertices(torch.autograd.Function):
    """Vertices as a function of the samples: each moves along its edge by the
    weight t = (level - lower) / (upper - lower), so d position / d lower =
    (t - 1) / (upper - lower) and d position / d upper = -t / (upper - lower).
    Where t is 0 or 1 the vertex sits on a sample and its gradient is zero,
    as it is for a vertex placed in the middle of an edge with a NaN sample."""

    @staticmethod
    def forward(ctx, samples, vertices, keys, level):
        ctx.save_for_backward(samples, keys)
        ctx.level = level
        return vertices

    @staticmethod
    def backward(ctx, grad_vertices):
        # Plain tensor operations on the saved samples: autograd differentiates
        # them again for second derivatives.
        samples, keys = ctx.saved_tensors
        flat = samples.reshape(-1)
        lower, upper, axis = _edge_samples(samples, keys)
        a, b = flat[lower], flat[upper]
        span = b - a
        t = (ctx.level - a) / span
        on_edge = (t > 0) & (t < 1)
        grad = grad_vertices.gather(1, axis[:, None]).squeeze(1) / span
        grad_a = torch.where(on_edge, grad * (t - 1), 0)
        grad_b = torch.where(on_edge, -grad * t, 0)
        grad_samples = torch.zeros_like(flat).index_add_(0, lower, grad_a).index_add_(0, upper, grad_b)
        return grad_samples.view_as(samples), None, None, None


def _values_at(values, samples, keys, level):
    """``values`` ([Nz, Ny, Nx] or [C, Nz, Ny, Nx]) at the vertices of
    ``keys``, interpolated along each edge with the weight that placed the
    vertex: [V] or [V, C] in the samples' dtype."""
    lower, upper, _ = _edge_samples(samples, keys)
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
    position = torch.stack(torch.unravel_index(flat_index, shape), dim=1)  # (k, j, i)
    columns = []
    for axis, step in ((2, spacing[0]), (1, spacing[1]), (0, spacing[2])):
        stride = samples.stride(axis)
        n = position[:, axis]
        below = torch.clamp(n - 1, min=0)
        above = torch.clamp(n + 1, max=shape[axis] - 1)
        difference = flat[flat_index + (above - n) * stride] - flat[flat_index + (below - n) * stride]
        columns.append(difference / ((above - below).to(samples.dtype) * step))
    return torch.stack(columns, dim=1)


def _normals(samples, keys, level, spacing, inside):
    """Unit normals at the vertices of ``keys``, pointing out of the object:
    the volume's gradient interpolated along each edge like the vertex. The
    formula of the native vertex_normals, in tensor operations that autograd
    differentiates, for samples that require gradients."""
    lower, upper, _ = _edge_samples(samples, keys)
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


def _merge_coincident(form, vertices, grid_vertices, faces, followers, samples, spacing, origin):
    """Merges vertices at the same position into the first of them, drops the
    triangles that lose a corner that way, and renumbers the vertices that
    are left in their order. Returns (vertices, faces, followers): each of
    ``followers`` (keys, normals) that has a row per vertex follows the
    vertices; the others (None, or keys not asked for) stay as they are.

    Vertices lie on distinct grid edges, so two of them can only meet at a
    sample: each where it rounds (in world units) onto an end of its edge.
    That holds while neighbouring samples keep apart in world units; a
    placement that rounds neighbouring samples together falls back to
    comparing all positions. The CPU merges in native passes that find the
    edges from the grid positions (``grid_vertices``, in sample units) and
    rewrite the mesher's tensors, which are this call's own, in place; devices
    merge with tensor operations on the keys."""
    count = vertices.shape[0]
    device = vertices.device
    if count == 0:
        return vertices, faces, followers
    # World coordinates of the samples along each axis (x, y, z), rounded as
    # the vertices were, laid end to end.
    extents = samples.shape[::-1]
    axis_samples = [
        _to_world(torch.arange(n, dtype=vertices.dtype, device=device)[:, None].expand(n, 3), spacing, origin)[:, a]
        for a, n in enumerate(extents)
    ]
    if any(bool((w[1:] == w[:-1]).any()) for w in axis_samples):
        vertices, faces, kept = _merge_equal_positions(vertices, faces)
        return vertices, faces, _follow(followers, kept, count)
    table = torch.cat(axis_samples)
    if form.coincident_vertices is not None:
        merged = form.coincident_vertices(vertices.detach(), grid_vertices, table, list(extents))
        if merged.shape[0] == 0:
            return vertices, faces, followers
        faces_left, removed = form.merge_vertices(faces, merged, count)
        faces = faces[: int(faces_left)]
        if vertices.requires_grad:
            # Autograd follows a gather, not rows moved in place (nor keys
            # saved for the backward pass).
            kept = torch.ones(count, dtype=torch.bool).index_fill_(0, removed, False).nonzero().squeeze(1)
            return vertices.index_select(0, kept), faces, _follow(followers, kept, count)
        left = count - removed.shape[0]
        moved = []
        for rows in (vertices, *followers):
            if rows is not None and rows.shape[0] == count:
                form.remove_rows(rows, removed)
                rows = rows[:left]
            moved.append(rows)
        return moved[0], faces, tuple(moved[1:])
    keys = followers[0]  # this path runs only with the keys asked for
    lower, upper, axis = _edge_samples(samples, keys)
    extent = torch.tensor(extents, device=device).index_select(0, axis)
    table_start = torch.tensor([0, extents[0], extents[0] + extents[1]], device=device).index_select(0, axis)
    along = vertices.detach().gather(1, axis[:, None]).squeeze(1)
    lower_at = table_start + (lower // (upper - lower)) % extent
    on_lower = along == table.index_select(0, lower_at)
    on_upper = along == table.index_select(0, (lower_at + 1).clamp_(max=table.numel() - 1))
    # The sample each such vertex sits on, by flat index; every other vertex
    # stands for itself.
    candidates = (on_lower | on_upper).nonzero().squeeze(1)
    sample = torch.where(on_upper, upper, lower).index_select(0, candidates)
    samples_met, group = torch.unique(sample, return_inverse=True)
    if len(samples_met) == len(candidates):
        # No two vertices meet; every vertex of the mesher is used by a face.
        return vertices, faces, followers
    first = torch.full((len(samples_met),), count, device=device).scatter_reduce(0, group, candidates, "amin")
    representative = torch.arange(count, device=device).index_copy_(0, candidates, first.index_select(0, group))
    vertices, faces, kept = _merge_into(vertices, faces, representative)
    return vertices, faces, _follow(followers, kept, count)


def _follow(followers, kept, count):
    """The rows of the vertices ``kept`` of each follower that has one per vertex."""
    return tuple(
        rows.index_select(0, kept) if rows is not None and rows.shape[0] == count else rows for rows in followers
    )


def _merge_equal_positions(vertices, faces):
    """_merge_coincident by comparing every position with every other."""
    count = vertices.shape[0]
    _, group = torch.unique(vertices.detach(), dim=0, return_inverse=True)
    order = torch.arange(count, device=vertices.device)
    first = torch.full((count,), count, device=vertices.device).scatter_reduce(0, group, order, "amin")
    return _merge_into(vertices, faces, first.index_select(0, group))


def _merge_into(vertices, faces, representative):
    """Points the faces at the ``representative`` of each vertex, drops the
    triangles that lose a corner that way and then the unused vertices."""
    faces = representative.index_select(0, faces.reshape(-1)).view_as(faces)
    whole = (faces[:, 0] != faces[:, 1]) & (faces[:, 1] != faces[:, 2]) & (faces[:, 2] != faces[:, 0])
    return drop_unused_vertices(vertices, faces.index_select(0, whole.nonzero().squeeze(1)))


def drop_unused_vertices(
    vertices: torch.Tensor, faces: torch.Tensor
) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
    """Drops the vertices no face uses and renumbers the others in their order.

    Returns:
        ``(vertices, faces, kept)``: ``kept`` [V'] int64 holds the indices of
        the vertices left, so that ``normals[kept]`` follows them.
    """
    corners = faces.reshape(-1)
    used = torch.zeros(vertices.shape[0], dtype=torch.bool, device=vertices.device).index_fill_(0, corners, True)
    kept = used.nonzero().squeeze(1)
    renumber = torch.cumsum(used, 0) - 1
    return vertices.index_select(0, kept), renumber.index_select(0, corners).view_as(faces), kept
