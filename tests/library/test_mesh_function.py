"""Meshing a callable brick by brick: the mesh of the dense grid of its
values bit for bit, pruned without losing surface, with gradients to the
callable's parameters, on every form."""

import math

import numpy as np
import pytest
import torch

from tessavox import fields
from tessavox.surface import extract_surface

from forms import CPU, every_form

BOUNDS = ((-1.0, -0.9, -1.1), (1.0, 1.1, 0.8))
# Uneven, so that the last brick of each axis is partial and no axis is the other's.
RESOLUTION = (37, 30, 33)


def sphere(p, radius=0.63):
    return p.norm(dim=1) - radius


def torus(p):
    ring = torch.stack([p[:, :2].norm(dim=1) - 0.55, p[:, 2]], dim=1)
    return ring.norm(dim=1) - 0.22


def gyroid_in_ball(p):
    """A gyroid of period 0.7 clipped to a ball of radius 0.8."""
    w = 2 * math.pi * p / 0.7
    gyroid = (torch.sin(w[:, 0]) * torch.cos(w[:, 1]) + torch.sin(w[:, 1]) * torch.cos(w[:, 2])).add(
        torch.sin(w[:, 2]) * torch.cos(w[:, 0])
    ) * (0.7 / (2 * math.pi) / 3)
    return torch.maximum(gyroid, p.norm(dim=1) - 0.8)


def tiny_mlp(dtype=torch.float32):
    """A seeded 3-16-16-1 network, roughly a sphere's distance."""
    torch.manual_seed(3)
    layers = torch.nn.Sequential(
        torch.nn.Linear(3, 16), torch.nn.Softplus(beta=4), torch.nn.Linear(16, 16), torch.nn.Softplus(beta=4)
    )
    head = torch.nn.Linear(16, 1)
    model = torch.nn.Sequential(layers, head).to(dtype)

    class Field(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.model = model

        def forward(self, p):
            return self.model(p).squeeze(1) + p.norm(dim=1) - 0.6

    return Field()


# name -> (field, a Lipschitz bound of it). The gyroid's sum has a gradient
# of at most sqrt(6) in its phases (each component at most sqrt(2)), which
# run 2 pi / 0.7 per unit, scaled by 0.7 / 6 pi: sqrt(6) / 3, below the ball's 1.
FIELDS = {
    "sphere": (sphere, 1.0),
    "torus": (torus, 1.0),
    "gyroid_in_ball": (gyroid_in_ball, 1.0),
}


def on(form, f):
    """``f`` evaluated where the form's points are, its values returned there too."""
    if isinstance(f, torch.nn.Module):
        return f.to(form.device)
    return f


def dense_mesh(form, f, level=0.0, *, resolution=RESOLUTION, batch=1000, dtype=torch.float32, **options):
    """tessavox.marching_cubes of the dense grid of f's values, on the form."""
    volume, spacing, origin = fields.sample_field(f, BOUNDS, resolution, batch=batch, device=form.device, dtype=dtype)
    options = {"inside": "below", "normals": False, **options}
    return extract_surface(
        form.native,
        form.place(volume),
        level,
        spacing=spacing,
        origin=origin,
        allow_degenerate=True,
        progress=None,
        **options,
    )


def brick_mesh(form, f, level=0.0, *, resolution=RESOLUTION, batch=1000, brick=8, **options):
    return fields.mesh_field(
        form.native, f, BOUNDS, resolution, level, batch=batch, brick=brick, device=form.device, **options
    )


def assert_identical(got, expected):
    assert len(got) == len(expected)
    for a, b in zip(got, expected, strict=True):
        assert a.device == b.device and a.dtype == b.dtype and a.shape == b.shape
        torch.testing.assert_close(a, b, rtol=0, atol=0, equal_nan=True)


@every_form
@pytest.mark.parametrize("lipschitz", [None, "bound"])
@pytest.mark.parametrize(
    ("name", "options"),
    [
        ("sphere", {}),
        ("sphere", {"normals": True, "inside": "above"}),
        ("torus", {"normals": True}),
        ("gyroid_in_ball", {"normals": True}),
        ("gyroid_in_ball", {"dtype": torch.float64}),
    ],
)
def test_bricks_give_the_dense_mesh(form, name, options, lipschitz):
    f, bound = FIELDS[name]
    lipschitz = bound if lipschitz == "bound" else None
    got = brick_mesh(form, f, lipschitz=lipschitz, **options)
    assert len(got[0]) > 100
    assert_identical(got, dense_mesh(form, f, **options))


@every_form
@pytest.mark.parametrize("normals", [False, True])
def test_tiny_network_gives_the_dense_mesh(form, normals):
    f = on(form, tiny_mlp())
    with torch.no_grad():
        expected = dense_mesh(form, f, normals=normals, batch=4096)
    got = brick_mesh(form, f, lipschitz=None, normals=normals, batch=4096)
    assert_identical([t.detach() for t in got], expected)


@every_form
@pytest.mark.parametrize("level", [0.0, 0.2, -0.3])
def test_pruning_with_the_exact_bound_keeps_every_triangle(form, level):
    # Radii whose surface passes on samples and box faces of the octree's levels.
    for radius in (0.5, 0.63, 0.75 + 1e-7):

        def f(p, radius=radius):
            return sphere(p, radius)

        got = brick_mesh(form, f, level, lipschitz=1.0, brick=4)
        assert_identical(got, dense_mesh(form, f, level))


def test_pruning_evaluates_a_small_share_of_the_grid():
    seen = []
    fields.mesh_function(torus, ((-1, -1, -1), (1, 1, 1)), 161, lipschitz=1.0, brick=16, progress=seen.append)
    stats = seen[-1]
    assert stats.dense_evaluations == 161**3
    assert 0 < stats.bricks_with_surface <= stats.bricks_evaluated < stats.bricks == 10**3
    # A shell of boxes of 2 cells around the surface, and the octree's centres.
    assert stats.fraction < 0.1


def test_every_call_gets_exactly_batch_points():
    sizes = []

    def f(p):
        sizes.append(len(p))
        return sphere(p)

    seen = []
    fields.mesh_function(f, BOUNDS, RESOLUTION, lipschitz=1.0, batch=777, brick=8, progress=seen.append)
    assert set(sizes) == {777} and seen[-1].calls == len(sizes)
    assert seen[-1].evaluations <= 777 * len(sizes)


@pytest.mark.parametrize(("batch", "calls"), [(100, 8), (729, 1), (5000, 1)])
def test_padding_is_not_counted_as_evaluations(batch, calls):
    # One brick of 8 cells: its 9^3 samples, the last batch padded.
    seen = []
    fields.mesh_function(sphere, BOUNDS, 9, batch=batch, brick=8, progress=seen.append)
    assert (seen[-1].evaluations, seen[-1].calls, seen[-1].bricks) == (729, calls, 1)


def test_a_bound_below_the_true_one_loses_surface():
    def steep(p):
        return 10 * sphere(p)

    dense = dense_mesh(CPU, steep)
    pruned = fields.mesh_function(steep, BOUNDS, RESOLUTION, lipschitz=1.0, batch=1000, brick=4)
    assert len(pruned[1]) < len(dense[1])


@every_form
@pytest.mark.parametrize("lipschitz", [None, 1.0])
def test_nan_values_are_meshed_as_the_dense_grid(form, lipschitz):
    def with_nan(p):
        values = sphere(p)
        return torch.where((p[:, 0] > 0.3) & (p[:, 1] > 0.1), math.nan, values)

    got = brick_mesh(form, with_nan, lipschitz=lipschitz, normals=True)
    assert_identical(got, dense_mesh(form, with_nan, normals=True))


@every_form
def test_block_order_is_the_same_mesh_renumbered(form):
    volume_order = brick_mesh(form, torus)
    block_order = brick_mesh(form, torus, order="block")
    by_vertex = {tuple(v): i for i, v in enumerate(volume_order[0].cpu().tolist())}
    renumber = torch.tensor([by_vertex[tuple(v)] for v in block_order[0].cpu().tolist()])
    assert sorted(map(tuple, renumber[block_order[1].cpu()].tolist())) == sorted(
        map(tuple, volume_order[1].cpu().tolist())
    )


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_ply_output_reads_back_as_the_block_order_mesh(tmp_path, dtype):
    import trimesh

    output = tmp_path / "torus.ply"
    options = {"lipschitz": 1.0, "brick": 8, "normals": True, "dtype": dtype}
    written = fields.mesh_function(torus, BOUNDS, RESOLUTION, output=output, **options)
    expected = fields.mesh_function(torus, BOUNDS, RESOLUTION, order="block", **options)
    assert (written.vertices, written.faces, written.closed) == (len(expected[0]), len(expected[1]), True)
    # The bricks' meshes were kept in a temporary file beside it until then: gone.
    assert list(tmp_path.iterdir()) == [output]
    mesh = trimesh.load(output, process=False)
    scalar = expected[0].numpy().dtype
    np.testing.assert_array_equal(np.asarray(mesh.vertices).astype(scalar), expected[0].numpy())
    np.testing.assert_array_equal(np.asarray(mesh.faces), expected[1].numpy())
    np.testing.assert_array_equal(np.asarray(mesh.vertex_normals).astype(scalar), expected[2].numpy())


@every_form
def test_vertex_gradients_match_finite_differences(form):
    f = on(form, tiny_mlp(torch.float64))
    weights = None

    def loss():
        nonlocal weights
        vertices = brick_mesh(form, f, lipschitz=None, resolution=(13, 12, 11), dtype=torch.float64)[0]
        if weights is None:
            weights = torch.linspace(-1, 1, vertices.numel(), dtype=torch.float64).reshape(vertices.shape)
        return (vertices * weights.to(vertices.device)).sum()

    parameters = list(f.parameters())
    value = loss()
    gradients = torch.autograd.grad(value, parameters)
    torch.manual_seed(0)
    direction = [torch.randn_like(p) for p in parameters]
    step = 1e-6
    with torch.no_grad():
        for p, d in zip(parameters, direction, strict=True):
            p.add_(step * d)
        above = loss()
        for p, d in zip(parameters, direction, strict=True):
            p.sub_(2 * step * d)
        below = loss()
        for p, d in zip(parameters, direction, strict=True):
            p.add_(step * d)
    expected = (above - below) / (2 * step)
    predicted = sum((g * d).sum() for g, d in zip(gradients, direction, strict=True))
    torch.testing.assert_close(predicted, expected, rtol=1e-5, atol=1e-8)


def test_gradient_steps_move_a_radius_to_its_target():
    radius = torch.tensor(0.4, requires_grad=True)
    optimiser = torch.optim.SGD([radius], lr=0.5)
    for _ in range(20):
        vertices = fields.mesh_function(lambda p: p.norm(dim=1) - radius, BOUNDS, 24, lipschitz=1.0)[0]
        loss = (vertices.norm(dim=1).mean() - 0.7) ** 2
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
    assert abs(radius.item() - 0.7) < 0.01


def test_no_gradients_without_differentiable_values():
    assert not fields.mesh_function(sphere, BOUNDS, 12)[0].requires_grad
    with torch.no_grad():
        assert not fields.mesh_function(tiny_mlp(), BOUNDS, 12)[0].requires_grad


def wrong_shape(p):
    return sphere(p)[:, None]


def wrong_dtype(p):
    return sphere(p).double()


def not_a_tensor(p):
    return sphere(p).tolist()


@pytest.mark.parametrize(
    ("f", "arguments", "error", "message"),
    [
        (wrong_shape, {}, ValueError, r"f must return values of shape \[64\] for points \[64, 3\], got \[64, 1\]"),
        (wrong_dtype, {}, TypeError, "f must return values of dtype torch.float32 .*, got torch.float64"),
        (lambda p: sphere(p).to("meta"), {}, ValueError, "f must return values on cpu .*, got meta"),
        (not_a_tensor, {}, TypeError, "f must return a tensor, got list"),
        ("sphere", {}, TypeError, "f must be callable, got str"),
        (sphere, {"bounds": ((0, 0, 0), (1, 0, 1))}, ValueError, "bounds must have y1 > y0, got y0 = 0.0 and y1 = 0.0"),
        (sphere, {"bounds": ((0, 0, 0),)}, ValueError, "bounds must be two corners"),
        (sphere, {"bounds": ((0, 0, math.nan), (1, 1, 1))}, ValueError, r"bounds\[0\] must be three finite numbers"),
        (sphere, {"resolution": 1}, ValueError, "resolution must be at least 2 samples per axis, got 1"),
        (sphere, {"resolution": (8, 8)}, TypeError, r"resolution must be a whole number or three \(x, y, z\)"),
        (sphere, {"resolution": 8.0}, TypeError, "resolution must be a whole number or three"),
        (sphere, {"lipschitz": 0}, ValueError, "lipschitz must be positive and finite, got 0"),
        (sphere, {"lipschitz": -1.0}, ValueError, "lipschitz must be positive and finite, got -1.0"),
        (sphere, {"lipschitz": math.inf}, ValueError, "lipschitz must be positive and finite, got inf"),
        (sphere, {"lipschitz": "1"}, TypeError, "lipschitz must be a positive number or None, got '1'"),
        (sphere, {"batch": 0}, ValueError, "batch must be at least 1, got 0"),
        (sphere, {"batch": 2.5}, TypeError, "batch must be a whole number, got 2.5"),
        (sphere, {"brick": 0}, ValueError, "brick must be at least 1, got 0"),
        (sphere, {"dtype": torch.float16}, TypeError, "dtype must be torch.float32 or torch.float64"),
        (sphere, {"inside": "in"}, ValueError, "inside must be one of below, above, got 'in'"),
        (sphere, {"order": "z"}, ValueError, "order must be one of volume, block, got 'z'"),
        (sphere, {"output": "mesh.obj", "order": "block"}, ValueError, "output must be the path of a .ply file"),
        (sphere, {"output": "mesh.ply", "order": "volume"}, ValueError, "a file is written in block order"),
        (sphere, {"progress": 3}, TypeError, "progress must be callable or None, got int"),
    ],
)
def test_bad_input_is_refused_clearly(f, arguments, error, message):
    arguments = {"bounds": BOUNDS, "resolution": 4, "batch": 64, **arguments}
    with pytest.raises(error, match=message):
        fields.mesh_function(f, arguments.pop("bounds"), arguments.pop("resolution"), **arguments)


@every_form
@pytest.mark.parametrize("lipschitz", [None, 1.0])
def test_field_without_surface_gives_empty_outputs(form, lipschitz):
    vertices, faces, normals = brick_mesh(form, lambda p: sphere(p) + 5, lipschitz=lipschitz, normals=True)
    assert vertices.shape == normals.shape == faces.shape == (0, 3)
    assert (vertices.dtype, faces.dtype, vertices.device) == (torch.float32, torch.int64, form.device)
