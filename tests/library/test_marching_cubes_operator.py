"""tessavox.marching_cubes as PyTorch operators, the mesher's output sizes
depending on the data: torch.library.opcheck on the mesher, its normals, the
operator that carries the vertices' gradients and the merge of coincident vertices, and torch.compile(fullgraph=True)
of functions that mesh a volume (world placement, normals, gradients of the
vertices) matching eager mode, with dynamic shapes too, and torch.export with
dynamic sizes, on the CPU and on the emulated device."""

import re

import pytest
import torch
from torch._dynamo.testing import CompileCounterWithBackend

from tessavox._arguments import round_to
from tessavox.surface import extract_surface

from child import run_python
from forms import every_form
from volumes import sphere

# (dtype, flip, edge_keys, with a cell mask, normal_spacing)
OPTIONS = [
    (torch.float32, False, False, False, None),
    (torch.float64, True, True, False, None),
    (torch.float32, False, True, True, None),
    (torch.float32, False, False, False, [1.0, 2.0, 0.5]),
    (torch.float64, True, True, True, [0.5, 0.5, 0.5]),
]


@every_form
@pytest.mark.parametrize("dtype, flip, edge_keys, masked, normal_spacing", OPTIONS)
def test_opcheck(form, dtype, flip, edge_keys, masked, normal_spacing):
    volume = sphere((7, 8, 9), dtype=dtype)
    cell_mask = torch.ones(volume.shape, dtype=torch.uint8) if masked else None
    cell_mask = None if cell_mask is None else form.place(cell_mask)
    torch.library.opcheck(
        form.native.marching_cubes.default,
        (form.place(volume), 0.25, flip, edge_keys, cell_mask),
        dict(normal_spacing=normal_spacing),
    )


@every_form
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
def test_opcheck_vertex_normals(form, dtype):
    volume = form.place(sphere((7, 8, 9), dtype=dtype))
    _, _, keys, _ = form.native.marching_cubes(volume, 0.25, False, True, None)
    torch.library.opcheck(form.native.vertex_normals.default, (volume, keys, 0.25, [0.5, 1.0, 2.0], True))


@every_form
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
def test_opcheck_edge_vertices(form, dtype):
    # Samples that require grad, so that the autograd registration is checked too.
    volume = form.place(sphere((7, 8, 9), dtype=dtype)).requires_grad_()
    vertices, _, keys, _ = form.native.marching_cubes(volume.detach(), 0.25, False, True, None)
    torch.library.opcheck(form.native.edge_vertices.default, (volume, vertices, keys, 0.25))


def test_opcheck_merge_operators():
    # Samples at the level: vertices meet there.
    g = torch.Generator().manual_seed(3)
    volume = torch.tensor([-1.0, 0.0, 1.0])[torch.randint(3, (6, 7, 8), generator=g)]
    vertices, faces, _, _ = torch.ops.tessavox.marching_cubes(volume, 0.0, False, False, None)
    extents = list(volume.shape[::-1])
    positions = torch.cat([torch.arange(n, dtype=vertices.dtype) for n in extents])
    torch.library.opcheck(torch.ops.tessavox.coincident_vertices.default, (vertices, vertices, positions, extents))
    merged = torch.ops.tessavox.coincident_vertices(vertices, vertices, positions, extents)
    assert len(merged)
    torch.library.opcheck(torch.ops.tessavox.merge_vertices_.default, (faces.clone(), merged, len(vertices)))
    _, removed = torch.ops.tessavox.merge_vertices_(faces, merged, len(vertices))
    torch.library.opcheck(torch.ops.tessavox.remove_rows_.default, (vertices, removed))


# Edge keys, 3 * (flat index of the lower sample) + axis, that name no edge
# of a volume of shape [3, 4, 5] (60 samples): name, key.
BAD_KEYS = [
    ("negative", -1),
    ("negative_on_x", -3),
    ("lower_sample_past_the_end", 3 * 60),
    ("far_past_the_end", 2**62),
    ("x_edge_out_of_the_last_column", 3 * 4),
    ("y_edge_out_of_the_last_row", 3 * 15 + 1),
    ("z_edge_out_of_the_top_slice", 3 * 40 + 2),
    ("z_edge_of_the_last_sample", 3 * 59 + 2),
]

# Each key after a valid one, so that the message names its place; in a
# child, as a key read out of bounds may end the process.
NORMALS_OF_BAD_KEYS = """
import torch
import forms

form = next(form for form in forms.FORMS if form.name == {form!r})
samples = form.place(torch.rand(3, 4, 5, dtype=torch.float64))
for key in {keys!r}:
    try:
        form.native.vertex_normals(samples, form.place(torch.tensor([0, key])), 0.5, [1.0, 2.0, 1.0], False)
        print(key, "accepted", flush=True)
    except RuntimeError as error:
        print(key, str(error).splitlines()[0], flush=True)
"""


@pytest.fixture(scope="module")
def normals_of_bad_keys():
    """Each bad key's outcome on a form, `key: first line`, one child per form."""
    runs = {}

    def outcomes(form):
        if form.name not in runs:
            result = run_python(NORMALS_OF_BAD_KEYS.format(form=form.name, keys=[key for _, key in BAD_KEYS]))
            lines = dict(line.split(" ", 1) for line in result.stdout.splitlines())
            runs[form.name] = (lines, f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}")
        return runs[form.name]

    return outcomes


@every_form
@pytest.mark.parametrize("key", [key for _, key in BAD_KEYS], ids=[name for name, _ in BAD_KEYS])
def test_vertex_normals_refuse_keys_of_no_edge(form, key, normals_of_bad_keys):
    lines, report = normals_of_bad_keys(form)
    assert str(key) in lines, report
    assert lines[str(key)] == (
        "keys must name edges of the samples, of shape [3, 4, 5] (3 * flat index of the edge's lower sample + axis, "
        f"both samples inside), got key {key} at 1"
    )


T = torch.tensor
# A vertex of a 2^3 grid inside no edge, and one beyond the grid.
OFF_EDGES = T([[0.0, 0.0, 0.0], [0.5, 0.5, 0.0]])
BEYOND = T([[0.0, 0.0, 0.0], [0.0, 1.5, 0.0]])
UNIT_SAMPLES = T([0.0, 1.0] * 3)
# name: (operator, arguments, message)
MERGE_REFUSALS = {
    "a face beyond the vertices": (
        "merge_vertices_",
        (T([[0, 1, 4]]), T([[1, 0]]), 4),
        "faces must index the 4 vertices, got 4",
    ),
    "a negative corner": (
        "merge_vertices_",
        (T([[0, -1, 2]]), T([[1, 0]]), 4),
        "faces must index the 4 vertices, got -1",
    ),
    "a pair beyond the vertices": (
        "merge_vertices_",
        (T([[0, 1, 2]]), T([[5, 0]]), 4),
        "merged must pair vertices among the 4, got (5, 0)",
    ),
    "a pair onto a moving vertex": (
        "merge_vertices_",
        (T([[0, 1, 2]]), T([[2, 1], [1, 0]]), 4),
        "merged must pair vertices with ones that stay",
    ),
    "a vertex inside no edge": (
        "coincident_vertices",
        (OFF_EDGES, OFF_EDGES, UNIT_SAMPLES, [2, 2, 2]),
        "grid_vertices must lie on edges of a grid of extents [2, 2, 2], got vertex 1",
    ),
    "a vertex beyond the grid": (
        "coincident_vertices",
        (BEYOND, BEYOND, UNIT_SAMPLES, [2, 2, 2]),
        "grid_vertices must lie on edges of a grid of extents [2, 2, 2], got vertex 1",
    ),
    "faces of four corners": (
        "merge_vertices_",
        (T([[0, 1, 2, 3]]), T([[1, 0]]), 4),
        "faces must have shape [F, 3], got [1, 4]",
    ),
    "float pairs": ("merge_vertices_", (T([[0, 1, 2]]), T([[1.0, 0.0]]), 4), "merged must be a Long tensor, got Float"),
    "a negative vertex count": ("merge_vertices_", (T([[0, 1, 2]]), T([[1, 0]]), -1), "vertex_count must not be"),
    "extents of two axes": (
        "coincident_vertices",
        (OFF_EDGES, OFF_EDGES, UNIT_SAMPLES, [2, 2]),
        "extents must hold 3 numbers (nx, ny, nz), got 2",
    ),
    "too few sample positions": (
        "coincident_vertices",
        (OFF_EDGES, OFF_EDGES, UNIT_SAMPLES[:5], [2, 2, 2]),
        "sample_positions must have shape [nx + ny + nz]",
    ),
    "rows out of order": ("remove_rows_", (T([1.0, 2.0, 3.0]), T([2, 1])), "removed must hold distinct rows"),
    "a row beyond the rows": (
        "remove_rows_",
        (T([1.0, 2.0, 3.0]), T([3])),
        "removed must hold distinct rows among the 3",
    ),
}


# A vertex of a mesh on a 6 x 7 x 8 grid moved off the edges: (x, y, z) of vertex 9.
MISPLACED_VERTICES = {
    "inside no edge": (0.5, 0.5, 2.0),
    "inside a face of the grid's last cell": (7.5, 3.0, 2.0),
    "below the grid": (-1.0, 3.0, 2.0),
    "not a number": (float("nan"), 3.0, 2.0),
}


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
@pytest.mark.parametrize("name", MISPLACED_VERTICES)
def test_coincident_vertices_names_the_first_vertex_off_the_edges(name, dtype):
    # Enough vertices that most of them are passed over in groups, unscaled
    # and scaled (where each is looked up in world units).
    g = torch.Generator().manual_seed(3)
    volume = torch.tensor([-1.0, 0.0, 1.0], dtype=dtype)[torch.randint(3, (6, 7, 8), generator=g)]
    grid_vertices = torch.ops.tessavox.marching_cubes(volume, 0.0, False, False, None)[0]
    grid_vertices[9] = torch.tensor(MISPLACED_VERTICES[name], dtype=dtype)
    grid_vertices[30] = torch.tensor((0.5, 0.5, 0.5), dtype=dtype)
    extents = list(volume.shape[::-1])
    positions = torch.cat([torch.arange(n, dtype=dtype) for n in extents])
    for scale in (1.0, 2.0):
        world = grid_vertices if scale == 1.0 else grid_vertices * scale
        with pytest.raises(RuntimeError, match="got vertex 9 at"):
            torch.ops.tessavox.coincident_vertices(world, grid_vertices, positions * scale, extents)


@pytest.mark.parametrize("name", MERGE_REFUSALS)
def test_merge_operators_refuse_what_they_cannot_follow(name):
    operator, arguments, message = MERGE_REFUSALS[name]
    with pytest.raises(RuntimeError, match=re.escape(message)):
        getattr(torch.ops.tessavox, operator)(*(a.clone() if isinstance(a, torch.Tensor) else a for a in arguments))


def test_coincident_vertices_refuse_extents_whose_sample_numbers_wrap():
    # 2^66 samples: the sample (0, 0, 2^20) would number as (0, 0, 0), and
    # its vertex would merge with the one there.
    extents = [2**22] * 3
    positions = torch.arange(2**22, dtype=torch.float32).repeat(3)
    vertices = T([[0.0, 0.0, 0.0], [0.0, 0.0, 2.0**20]])
    with pytest.raises(RuntimeError, match=re.escape("extents must number the edges of its samples in int64")):
        torch.ops.tessavox.coincident_vertices(vertices, vertices, positions, extents)


@every_form
def test_opcheck_without_surface(form):
    volume = form.place(torch.ones(4, 4, 4))
    torch.library.opcheck(form.native.marching_cubes.default, (volume, 0.0, False, True, None))


def world_mesh(form):
    def mesh(volume, level, spacing):
        vertices, faces, normals = extract_surface(
            form.native,
            volume,
            level,
            spacing=spacing,
            origin=(1.0, -2.0, 3.0),
            inside="above",
            normals=True,
            allow_degenerate=True,
            progress=None,
        )
        return vertices, faces, normals

    return mesh


def surface_of(form, volume, level, spacing, normals):
    """The mesh of ``volume`` inside below the level, at the origin."""
    return extract_surface(
        form.native,
        volume,
        level,
        spacing=spacing,
        origin=(0.0, 0.0, 0.0),
        inside="below",
        normals=normals,
        allow_degenerate=True,
        progress=None,
    )


def vertex_gradient(form):
    def gradient(volume, level, spacing):
        volume = volume.detach().requires_grad_()
        vertices, _ = surface_of(form, volume, level, spacing, normals=False)
        (grad,) = torch.autograd.grad(vertices.square().sum(), volume)
        return (grad,)

    return gradient


def normals_gradient(form):
    # The normals as tensor operations on the samples, which read each
    # vertex's neighbours by its edge key.
    def gradient(volume, level, spacing):
        volume = volume.detach().requires_grad_()
        _, _, normals = surface_of(form, volume, level, spacing, normals=True)
        (grad,) = torch.autograd.grad((normals * normals.new_tensor([1.0, 2.0, 3.0])).sum(), volume)
        return normals.detach(), grad

    return gradient


def values_in_a_mask(form):
    def mesh(volume, level, spacing):
        return extract_surface(
            form.native,
            volume,
            [level, level + 0.5],
            spacing=spacing,
            origin=(0.0, 0.0, 0.0),
            inside="below",
            normals=False,
            allow_degenerate=True,
            progress=None,
            values=torch.stack([volume, volume.square()]),
            mask=volume < 1.5,
            step_size=2,
        )[1]

    return mesh


FUNCTIONS = {
    "world-mesh": world_mesh,
    "vertex-gradient": vertex_gradient,
    "normals-gradient": normals_gradient,
    "values-in-a-mask": values_in_a_mask,
}
# The level and spacing the functions are called with.
ARGUMENTS = (0.1, (0.5, 1.0, 2.0))


@pytest.fixture
def fresh_compiler():
    torch._dynamo.reset()
    with torch._dynamo.config.patch(trace_autograd_ops=True):
        yield
    torch._dynamo.reset()


@every_form
@pytest.mark.parametrize("make_function", FUNCTIONS.values(), ids=FUNCTIONS.keys())
@pytest.mark.parametrize("backend", ["aot_eager", "inductor"])
def test_compiled_matches_eager(form, make_function, backend, fresh_compiler):
    function = make_function(form)
    compiled = torch.compile(function, fullgraph=True, backend=backend)
    for volume in (sphere(9, dtype=torch.float64), sphere((6, 11, 8), radius=3.0, dtype=torch.float64)):
        volume = form.place(volume)
        for got, expected in zip(compiled(volume, *ARGUMENTS), function(volume, *ARGUMENTS), strict=True):
            torch.testing.assert_close(got, expected, rtol=1e-12, atol=1e-12)


# Sizes of one graph with dynamic shapes: no extent of 0 or 1, which torch
# specialises, and no two extents equal, which it would take for a rule.
DYNAMIC_SHAPES = [(7, 11, 9), (8, 10, 12), (6, 9, 13)]


@every_form
@pytest.mark.parametrize("make_function", FUNCTIONS.values(), ids=FUNCTIONS.keys())
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
def test_compiled_with_dynamic_shapes_is_one_graph_for_every_shape_equal_to_eager(
    form, make_function, dtype, fresh_compiler
):
    # The level and spacing are inputs, symbolic floats while the graph is traced.
    # fullgraph=True raises at a graph break; the counter shows that the
    # first shape's graph serves the others.
    function = make_function(form)
    counter = CompileCounterWithBackend("aot_eager")
    compiled = torch.compile(function, fullgraph=True, dynamic=True, backend=counter)
    for index, shape in enumerate(DYNAMIC_SHAPES):
        volume = form.place(sphere(shape, dtype=dtype))
        for got, expected in zip(compiled(volume, *ARGUMENTS), function(volume, *ARGUMENTS), strict=True):
            assert torch.equal(got, expected)
        if index == 0:
            graphs = counter.frame_count
    assert counter.frame_count == graphs


class Meshing(torch.nn.Module):
    def __init__(self, form):
        super().__init__()
        self.mesh = world_mesh(form)

    def forward(self, volume):
        return self.mesh(volume, *ARGUMENTS)


@every_form
def test_exported_with_dynamic_sizes_matches_eager(form):
    # No maximum for any extent; extents of 1 give the empty mesh.
    module = Meshing(form)
    extents = {axis: torch.export.Dim(name) for axis, name in enumerate("zyx")}
    exported = torch.export.export(module, (form.place(sphere((7, 11, 9))),), dynamic_shapes=(extents,)).module()
    for shape in [(8, 10, 12), (40, 3, 5), (1, 6, 7)]:
        volume = form.place(sphere(shape))
        for got, expected in zip(exported(volume), module(volume), strict=True):
            assert torch.equal(got, expected)


@pytest.mark.parametrize("value", [0.1, -1e-40, 3.4028235677973366e38, 1e-46, 2.5 * 2.0**-149, -0.0, float("inf")])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_round_to_matches_a_tensor_of_the_dtype(value, dtype):
    expected = torch.tensor(value, dtype=dtype).item()
    got = round_to(value, dtype)
    assert (got, str(got)) == (expected, str(expected))
