"""The Python halves of the library's operators: their fake (shape-only)
forms, so that ``torch.compile`` traces them, and their autograd.

``register(namespace)`` gives them to the operators of one native module:
``tessavox`` (``tessavox._C``) when this module is imported, and
``tessavox_emulated`` when ``tessavox._native.emulated()`` loads the test
build. It also defines ``{namespace}::edge_vertices``, the operator through
which the mesher's vertices carry gradients to the samples.
"""

import torch

from . import _C  # noqa: F401  (defines the operators of the namespace tessavox)
from ._edges import vertex_gradient


def register(namespace: str) -> None:
    """Gives the operators of ``namespace`` their fake forms and autograd."""
    _register_marching_cubes(namespace)
    _register_edge_vertices(namespace)
    _register_grid_interp(namespace)
    _register_label_surfaces(namespace)
    # The emulated build has no merge operators: devices merge vertices with
    # tensor operations.
    if hasattr(getattr(torch.ops, namespace), "coincident_vertices"):
        _register_merge(namespace)


def _register_marching_cubes(namespace):
    """The mesher's vertex and face counts are sizes that only the data decides."""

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


def _register_label_surfaces(namespace):
    """The label mesher's vertex and face counts are sizes that only the data decides."""

    def fake(labels, background, method, smoothing):
        context = torch.library.get_ctx()
        vertex_count, face_count = context.new_dynamic_size(), context.new_dynamic_size()
        return (
            labels.new_empty(vertex_count, 3, dtype=torch.float32),
            labels.new_empty(face_count, 3, dtype=torch.int64),
            labels.new_empty(face_count, 2),
        )

    torch.library.register_fake(f"{namespace}::label_surfaces", fake)


def _register_edge_vertices(namespace):
    """``edge_vertices(samples, vertices, keys, level)``: the mesher's vertices
    (in sample units, one per edge key) as a function of the samples. Its
    value is ``vertices``; its gradient moves each vertex along its edge."""

    @torch.library.custom_op(f"{namespace}::edge_vertices", mutates_args=())
    def edge_vertices(samples: torch.Tensor, vertices: torch.Tensor, keys: torch.Tensor, level: float) -> torch.Tensor:
        # An operator's output may not alias its inputs.
        return vertices.clone()

    @edge_vertices.register_fake
    def _(samples, vertices, keys, level):
        return torch.empty_like(vertices)

    def save_inputs(ctx, inputs, output):
        samples, _, keys, ctx.level = inputs
        ctx.save_for_backward(samples, keys)

    def backward(ctx, grad_vertices):
        samples, keys = ctx.saved_tensors
        return vertex_gradient(samples, keys, ctx.level, grad_vertices), None, None, None

    edge_vertices.register_autograd(backward, setup_context=save_inputs)


def _register_grid_interp(namespace):
    """``grid_interp`` and ``grid_interp_backward``: the backward operator is
    the forward's autograd, and has its own, to the second order."""
    forward = getattr(torch.ops, namespace).grid_interp.default
    backward = getattr(torch.ops, namespace).grid_interp_backward.default

    def forward_fake(vol, points, padding, nearest):
        return vol.new_empty(vol.shape[0], points.shape[1], vol.shape[1])

    def backward_fake(grad_output, vol, points, direction, padding, nearest, vol_grad, points_grad, directional):
        def result(wanted, like):
            return torch.empty_like(like) if wanted else vol.new_empty(0)

        return result(vol_grad, vol), result(points_grad, points), result(directional, grad_output)

    def save_forward_inputs(ctx, inputs, output):
        vol, points, ctx.padding, ctx.nearest = inputs
        ctx.save_for_backward(vol, points)

    def save_backward_inputs(ctx, inputs, output):
        grad_output, vol, points, direction, ctx.padding, ctx.nearest, ctx.made_vol_grad, ctx.made_points_grad, _ = (
            inputs
        )
        ctx.with_direction = direction is not None
        ctx.save_for_backward(grad_output, vol, points)

    def forward_backward(ctx, grad_output):
        vol, points = ctx.saved_tensors
        padding, nearest = ctx.padding, ctx.nearest
        need_vol, need_points = ctx.needs_input_grad[:2]
        vol_grad, points_grad, _ = backward(
            grad_output.contiguous(), vol, points, None, padding, nearest, need_vol, need_points, False
        )
        return vol_grad if need_vol else None, points_grad if need_points else None, None, None

    def backward_backward(ctx, vol_grad_grad, points_grad_grad, _):
        if ctx.with_direction:
            raise RuntimeError("tessavox.grid_interp is differentiable to the second order only")
        grad_output, vol, points = ctx.saved_tensors
        padding, nearest, made_vol_grad, made_points_grad = (
            ctx.padding,
            ctx.nearest,
            ctx.made_vol_grad,
            ctx.made_points_grad,
        )
        need_output, need_vol, need_points = ctx.needs_input_grad[:3]
        grads = [None, None, None]

        def add(i, t, wanted):
            if wanted:
                grads[i] = t if grads[i] is None else grads[i] + t

        if made_vol_grad and vol_grad_grad is not None:
            # vol_grad pairs each point's grad_output with the point's
            # interpolation weights, so its derivatives are those of
            # interpolating vol_grad_grad at the points.
            vol_grad_grad = vol_grad_grad.contiguous()
            if need_output:
                add(0, forward(vol_grad_grad, points, padding, nearest), True)
            if need_points:
                parts = backward(grad_output, vol_grad_grad, points, None, padding, nearest, False, True, False)
                add(2, parts[1], True)
        if made_points_grad and points_grad_grad is not None and (need_output or need_vol or need_points):
            # points_grad pairs grad_output with the derivatives of the
            # interpolation; along points_grad_grad they form the directional
            # derivative, whose gradients the native code gives.
            vol_part, points_part, output_part = backward(
                grad_output,
                vol,
                points,
                points_grad_grad.contiguous(),
                padding,
                nearest,
                need_vol,
                need_points,
                need_output,
            )
            add(0, output_part, need_output)
            add(1, vol_part, need_vol)
            add(2, points_part, need_points)
        return grads[0], grads[1], grads[2], None, None, None, None, None, None

    torch.library.register_fake(f"{namespace}::grid_interp", forward_fake)
    torch.library.register_fake(f"{namespace}::grid_interp_backward", backward_fake)
    torch.library.register_autograd(f"{namespace}::grid_interp", forward_backward, setup_context=save_forward_inputs)
    torch.library.register_autograd(
        f"{namespace}::grid_interp_backward", backward_backward, setup_context=save_backward_inputs
    )


def _register_merge(namespace):
    """The CPU's merge of coincident vertices: how many meet, and how many
    faces are left, only the data decides."""

    @torch.library.register_fake(f"{namespace}::coincident_vertices")
    def _(vertices, grid_vertices, sample_positions, extents):
        return vertices.new_empty(torch.library.get_ctx().new_dynamic_size(), 2, dtype=torch.int64)

    @torch.library.register_fake(f"{namespace}::merge_vertices_")
    def _(faces, merged, vertex_count):
        context = torch.library.get_ctx()
        return faces.new_empty(()), faces.new_empty(context.new_dynamic_size())

    @torch.library.register_fake(f"{namespace}::remove_rows_")
    def _(rows, removed):
        return None


register("tessavox")
