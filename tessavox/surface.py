"""Iso-surfaces of volumes as indexed, watertight triangle meshes.

The native core (``marching_cubes`` of the form ``tessavox._native`` picks for
the volume's device) places one vertex on every grid edge that crosses the
level and returns vertices in index units; this module converts the input,
maps the vertices to world units, adds normals and gradients, and converts
numpy inputs back to numpy.
"""

from collections.abc import Callable, Sequence
from typing import Literal

import numpy as np
import torch

from . import _edges, _native
from ._arguments import (
    INSIDE_CHOICES,
    as_cell_mask,
    as_flag,
    as_index_dtype,
    as_levels,
    as_step,
    as_triple,
    as_values,
    as_volume,
    check_choice,
    check_placement,
    check_progress,
    compute_dtype,
    round_to,
)
from ._merge import drop_unused_vertices, merge_coincident
from ._native import NativeForm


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
    index_dtype: torch.dtype = torch.int64,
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
        index_dtype: the faces' dtype, ``torch.int64`` or ``torch.int32``.
            int32 faces take half the memory and are written faster; they
            equal the int64 faces after ``.long()``. A mesh of more than
            2**31 vertices is refused with int32, before any face is written.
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
        - faces [F, 3]: indices into vertices, of ``index_dtype``.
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
        index_dtype=index_dtype,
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
    index_dtype: torch.dtype = torch.int64,
) -> tuple[torch.Tensor, ...] | tuple[np.ndarray, ...] | list[tuple]:
    """``marching_cubes`` on the native functions of ``form``, so that tests run
    it on the emulated device; the arguments are those of ``marching_cubes``."""
    is_numpy = isinstance(volume, np.ndarray)
    volume = as_volume(volume)
    levels = as_levels(level)
    spacing = as_triple("spacing", spacing, positive=True)
    origin = as_triple("origin", origin, positive=False)
    check_choice("inside", inside, INSIDE_CHOICES)
    normals = as_flag("normals", normals)
    allow_degenerate = as_flag("allow_degenerate", allow_degenerate)
    index_dtype = as_index_dtype(index_dtype)
    check_progress(progress)

    step_size = as_step(step_size, volume.shape)
    values = None if values is None else as_values(values, volume, step_size)
    cell_mask = None if mask is None else as_cell_mask(mask, volume, step_size)
    if step_size > 1:
        volume = volume[::step_size, ::step_size, ::step_size]
        spacing = tuple(step_size * s for s in spacing)

    dtype = compute_dtype(volume.dtype)
    check_placement(spacing, origin, volume.shape, dtype)
    samples = _native.native_layout(volume, dtype)
    options = dict(
        spacing=spacing,
        origin=origin,
        inside=inside,
        normals=normals,
        allow_degenerate=allow_degenerate,
        index_dtype=index_dtype,
    )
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
    form,
    samples,
    level,
    values,
    cell_mask,
    progress,
    *,
    spacing,
    origin,
    inside,
    normals,
    allow_degenerate,
    index_dtype,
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
    reporter = None if progress is None else report
    mesh = _native_mesh(form, samples, level, flip, need_keys, cell_mask, reporter, normal_spacing, index_dtype)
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
        vertices = form.edge_vertices(samples, vertices, keys, level)

    vertices = _edges.to_world(vertices, spacing, origin)
    if not allow_degenerate:
        vertices, faces, (keys, vertex_normals) = merge_coincident(
            form, vertices, grid_vertices, faces, (keys, vertex_normals), samples, spacing, origin
        )
    outputs = [vertices, faces]
    if normals and differentiable:
        # Tensor operations, which carry the gradients of the samples.
        outputs.append(_edges.normals(samples, keys, level, spacing, inside))
    elif normals:
        outputs.append(vertex_normals)
    if values is not None:
        outputs.append(_edges.values_at(values, samples, keys, level))
    return tuple(outputs)


def _native_mesh(form, samples, level, flip, need_keys, cell_mask, report, normal_spacing, index_dtype):
    """The native mesher's (vertices, faces, keys, normals) of ``samples`` at
    one level; ``report`` is the progress callable or None, ``normal_spacing``
    None unless the mesher writes the normals (which are [0, 3] then)."""
    options = dict(normal_spacing=normal_spacing, index_dtype=index_dtype)
    with torch.no_grad():
        if report is None:
            return form.marching_cubes(samples.detach(), level, flip, need_keys, cell_mask, **options)
        return form.marching_cubes_with_progress(samples.detach(), level, flip, need_keys, report, cell_mask, **options)


def _outputs(mesh, is_numpy):
    if is_numpy:
        return tuple(t.detach().numpy() for t in mesh)
    return mesh


def _level_progress(progress, index, count):
    def report(done, total):
        progress(index * total + done, count * total)

    return report
