"""tessavox.grid_interp as PyTorch operators: torch.library.opcheck on each
operator, and torch.compile(fullgraph=True) of training steps (forward,
backward, the eikonal loss's second order) that match eager mode, with
dynamic shapes too, and torch.export with dynamic sizes, on the CPU and on the
emulated device."""

import pytest
import torch
from torch._dynamo.testing import CompileCounterWithBackend

from tessavox.interpolation import interpolate

from forms import CPU, every_form


def operator_inputs(form, dtype, requires_grad, direction=False):
    generator = torch.Generator().manual_seed(0)
    vol = torch.randn(2, 3, 4, 5, 6, generator=generator, dtype=dtype)
    points = torch.rand(2, 7, 4, generator=generator, dtype=dtype) * 7 - 1
    grad_output = torch.randn(2, 7, 3, generator=generator, dtype=dtype)
    tensors = [form.place(t).requires_grad_(requires_grad) for t in (grad_output, vol, points)]
    return tensors, form.place(torch.randn(2, 7, 4, generator=generator, dtype=dtype)) if direction else None


# (dtype, padding code, nearest): each value of each option, and the exact
# functions' path (float32, border, trilinear).
OPTIONS = [(torch.float32, 0, False), (torch.float64, 1, False), (torch.float32, 1, True), (torch.float64, 0, True)]
option_ids = [f"{str(d)[6:]}-{'zeros' if p else 'border'}{'-nearest' if n else ''}" for d, p, n in OPTIONS]


@every_form
@pytest.mark.parametrize("dtype, padding, nearest", OPTIONS, ids=option_ids)
def test_opcheck_forward(form, dtype, padding, nearest):
    (_, vol, points), _ = operator_inputs(form, dtype, requires_grad=True)
    torch.library.opcheck(form.native.grid_interp_forward.default, (vol, points, padding, nearest))


@every_form
@pytest.mark.parametrize("dtype, padding, nearest", OPTIONS, ids=option_ids)
def test_opcheck_backward(form, dtype, padding, nearest):
    (grad_output, vol, points), _ = operator_inputs(form, dtype, requires_grad=True)
    backward = form.native.grid_interp_backward.default
    torch.library.opcheck(backward, (grad_output, vol, points, None, padding, nearest, True, True, False))
    torch.library.opcheck(backward, (grad_output, vol, points, None, padding, nearest, False, True, False))


@every_form
def test_opcheck_backward_along_a_direction(form):
    # Its results are second derivatives, which are not differentiated again.
    (grad_output, vol, points), direction = operator_inputs(form, torch.float64, requires_grad=False, direction=True)
    backward = form.native.grid_interp_backward.default
    torch.library.opcheck(backward, (grad_output, vol, points, direction, 1, False, True, True, True))


@pytest.fixture
def traced_autograd():
    """torch.autograd.grad inside a compiled function, as grid_sample's
    eikonal steps need too."""
    torch._dynamo.reset()
    with torch._dynamo.config.patch(trace_autograd_ops=True):
        yield
    torch._dynamo.reset()


def fit_step(form, padding, align_corners):
    def step(vol, points, target):
        values = interpolate(form.native, vol, points, padding, "bilinear", align_corners)
        loss = (values[..., 0] - target).square().mean()
        loss.backward()
        return loss.detach()

    return step


def eikonal_step(form, padding, align_corners):
    def step(vol, points, target):
        points = points.detach().requires_grad_()
        values = interpolate(form.native, vol, points, padding, "bilinear", align_corners)
        (gradient,) = torch.autograd.grad(values.sum(), points, create_graph=True)
        loss = (gradient.norm(dim=-1) - 1).square().mean() + (values[..., 0] - target).square().mean()
        loss.backward()
        return loss.detach()

    return step


STEPS = {"fit": fit_step, "eikonal": eikonal_step}
SETTINGS = [("border", None), ("zeros", False), ("reflection", True)]


@every_form
@pytest.mark.parametrize("make_step", STEPS.values(), ids=STEPS.keys())
@pytest.mark.parametrize("padding, align_corners", SETTINGS, ids=[p for p, _ in SETTINGS])
def test_compiled_training_step_matches_eager(form, make_step, padding, align_corners, traced_autograd):
    generator = torch.Generator().manual_seed(1)
    vol = torch.randn(2, 1, 6, 6, 6, generator=generator, dtype=torch.float64)
    scale = 6.0 if align_corners is None else 1.2
    points = (torch.rand(2, 50, 3, generator=generator, dtype=torch.float64) * 2 - 1) * scale
    target = torch.randn(2, 50, generator=generator, dtype=torch.float64)
    step = make_step(form, padding, align_corners)
    compiled = torch.compile(step, fullgraph=True, backend="aot_eager")

    results = []
    for run in (step, compiled):
        leaf = form.place(vol).requires_grad_()
        loss = run(leaf, form.place(points), form.place(target))
        results.append((loss, leaf.grad))
    for got, expected in zip(results[1], results[0], strict=True):
        torch.testing.assert_close(got, expected, rtol=1e-12, atol=1e-12)


# (batch, Nz, Ny, Nx, points per grid): no size of 0 or 1 and no two sizes
# equal, which torch.compile would take for rules of the graph.
DYNAMIC_SIZES = [(2, 5, 6, 7, 11), (4, 6, 8, 9, 13), (5, 7, 10, 6, 9)]


@every_form
@pytest.mark.parametrize("make_step", STEPS.values(), ids=STEPS.keys())
@pytest.mark.parametrize("padding, align_corners", SETTINGS, ids=[p for p, _ in SETTINGS])
def test_compiled_step_with_dynamic_shapes_is_one_graph_for_every_size(
    form, make_step, padding, align_corners, traced_autograd
):
    # fullgraph=True raises at a graph break; the counter shows that the
    # first size's graph serves the others.
    step = make_step(form, padding, align_corners)
    counter = CompileCounterWithBackend("aot_eager")
    compiled = torch.compile(step, fullgraph=True, dynamic=True, backend=counter)
    generator = torch.Generator().manual_seed(3)
    for index, (batch, nz, ny, nx, count) in enumerate(DYNAMIC_SIZES):
        vol = torch.randn(batch, 1, nz, ny, nx, generator=generator, dtype=torch.float64)
        scale = 8.0 if align_corners is None else 1.2
        points = (torch.rand(batch, count, 3, generator=generator, dtype=torch.float64) * 2 - 1) * scale
        target = torch.randn(batch, count, generator=generator, dtype=torch.float64)
        results = []
        for run in (step, compiled):
            leaf = form.place(vol).requires_grad_()
            results.append((run(leaf, form.place(points), form.place(target)), leaf.grad))
        for got, expected in zip(results[1], results[0], strict=True):
            assert torch.equal(got, expected)
        if index == 0:
            graphs = counter.frame_count
    assert counter.frame_count == graphs


class Interpolation(torch.nn.Module):
    def forward(self, vol, points):
        return interpolate(CPU.native, vol, points, "zeros", "bilinear", False)


def test_exported_with_dynamic_sizes_matches_eager():
    # No maximum for any size, one channel and one point included.
    sizes = {axis: torch.export.Dim(name) for axis, name in enumerate(["c", "z", "y", "x"])}
    generator = torch.Generator().manual_seed(4)
    example = (torch.randn(2, 5, 6, 7, generator=generator), torch.rand(10, 3, generator=generator))
    exported = torch.export.export(Interpolation(), example, dynamic_shapes=(sizes, {0: torch.export.Dim("n")}))
    for vol_shape, count in [((3, 4, 8, 9), 17), ((1, 2, 3, 5), 1)]:
        vol = torch.randn(vol_shape, generator=generator)
        points = torch.rand(count, 3, generator=generator) * 2 - 1
        assert torch.equal(exported.module()(vol, points), Interpolation()(vol, points))


def test_compiled_step_with_inductor_matches_eager(traced_autograd):
    # The default backend generates and compiles code around the operators.
    step = eikonal_step(CPU, "border", None)
    generator = torch.Generator().manual_seed(2)
    vol = torch.randn(1, 2, 5, 5, 5, generator=generator)
    points = torch.rand(1, 30, 3, generator=generator) * 4
    target = torch.randn(1, 30, generator=generator)
    results = []
    for run in (step, torch.compile(step, fullgraph=True)):
        leaf = vol.clone().requires_grad_()
        results.append((run(leaf, points, target), leaf.grad))
    for got, expected in zip(results[1], results[0], strict=True):
        torch.testing.assert_close(got, expected, rtol=1e-5, atol=1e-5)
