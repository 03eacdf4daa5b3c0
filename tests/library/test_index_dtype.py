"""Faces of int32 (index_dtype=torch.int32): written by the mesher as int32 on
every form, equal to the int64 faces after .long() with every option, and
taken as they are by the mesh utilities."""

import numpy as np
import pytest
import torch

import tessavox
from tessavox._arguments import MAX_INT32_VERTICES, as_index_dtype, check_vertices_fit
from tessavox.components import keep_components, mesh_components
from tessavox.labels import extract_labels
from tessavox.surface import extract_surface

from forms import every_form
from volumes import closed_noise, rough_noise, sphere


def run(form, volume, level=0.0, **options):
    defaults = dict(spacing=(1, 1, 1), origin=(0, 0, 0), inside="below", normals=False, allow_degenerate=True)
    defaults.update(options)
    defaults.setdefault("progress", None)
    for name in ("mask", "values"):
        if isinstance(defaults.get(name), torch.Tensor):
            defaults[name] = form.place(defaults[name])
    return extract_surface(form.native, form.place(volume), level, **defaults)


def at_levels(shape, seed):
    """Samples of -1, 0 and 1, at the level 0: vertices meet at samples,
    which allow_degenerate=False merges."""
    g = torch.Generator().manual_seed(seed)
    return torch.tensor([-1.0, 0.0, 1.0])[torch.randint(3, shape, generator=g)]


# (volume, options): each option of marching_cubes that touches the faces.
CASES = {
    "plain": (lambda: rough_noise((13, 14, 15), 0), {}),
    "float64_above": (lambda: sphere((11, 12, 13), dtype=torch.float64), {"inside": "above"}),
    "normals": (lambda: rough_noise((12, 11, 10), 1), {"normals": True, "spacing": (0.5, 1.0, 2.0)}),
    "merged": (lambda: at_levels((9, 10, 11), 2), {"allow_degenerate": False}),
    "merged_normals": (lambda: at_levels((9, 10, 11), 3), {"allow_degenerate": False, "normals": True}),
    "mask": (lambda: rough_noise((12, 13, 14), 4), {"mask": torch.rand(12, 13, 14) < 0.6}),
    "values": (lambda: rough_noise((10, 11, 12), 5), {"values": torch.rand(2, 10, 11, 12)}),
    "step_size": (lambda: rough_noise((15, 14, 13), 6), {"step_size": 2}),
    "no_surface": (lambda: torch.ones(5, 6, 7), {}),
    "extent_below_2": (lambda: torch.zeros(1, 6, 7), {}),
}


@every_form
@pytest.mark.parametrize("name", CASES)
def test_int32_faces_are_the_int64_faces(form, name):
    make, options = CASES[name]
    volume = make()
    wide = run(form, volume, **options)
    narrow = run(form, volume, index_dtype=torch.int32, **options)
    assert narrow[1].dtype == torch.int32 and narrow[1].device == wide[1].device
    assert torch.equal(narrow[1].long(), wide[1])
    for a, b in zip(narrow[:1] + narrow[2:], wide[:1] + wide[2:], strict=True):
        assert torch.equal(a, b)


@every_form
def test_int32_faces_with_gradients(form):
    volume = sphere((9, 10, 11)).requires_grad_()
    outputs = {}
    for dtype in (torch.int64, torch.int32):
        vertices, faces, normals = run(form, volume, normals=True, allow_degenerate=False, index_dtype=dtype)
        (grad,) = torch.autograd.grad((vertices.sum() + normals.sum()), volume)
        outputs[dtype] = (vertices, faces, normals, grad)
    assert outputs[torch.int32][1].dtype == torch.int32
    assert torch.equal(outputs[torch.int32][1].long(), outputs[torch.int64][1])
    for a, b in zip(outputs[torch.int32][2:], outputs[torch.int64][2:], strict=True):
        assert torch.equal(a, b)


def test_numpy_volume_gives_int32_faces():
    volume = closed_noise(12, 0).numpy()
    vertices, faces = tessavox.marching_cubes(volume, 0.0, index_dtype=torch.int32)
    assert faces.dtype == np.int32
    np.testing.assert_array_equal(faces, tessavox.marching_cubes(volume, 0.0)[1])


@every_form
def test_int32_faces_at_several_levels(form):
    volume = rough_noise((10, 11, 12), 8)
    for narrow, wide in zip(
        run(form, volume, [-0.2, 0.3], index_dtype=torch.int32), run(form, volume, [-0.2, 0.3]), strict=True
    ):
        assert narrow[1].dtype == torch.int32 and torch.equal(narrow[1].long(), wide[1])


@pytest.mark.parametrize("index_dtype", [torch.int16, torch.float32, torch.uint32, "int32", np.int32, None])
def test_other_index_dtypes_are_refused(index_dtype):
    with pytest.raises(TypeError, match="index_dtype must be torch.int64 or torch.int32"):
        tessavox.marching_cubes(sphere(6), index_dtype=index_dtype)


@pytest.mark.parametrize("index_dtype", [torch.int16, torch.float32])
def test_the_operator_refuses_other_index_dtypes(index_dtype):
    with pytest.raises(RuntimeError, match="index_dtype must be torch.int64 or torch.int32"):
        torch.ops.tessavox.marching_cubes(sphere(6), 0.0, False, False, None, index_dtype=index_dtype)


@pytest.mark.parametrize(
    ("count", "index_dtype", "fits"),
    [
        (MAX_INT32_VERTICES, torch.int32, True),
        (MAX_INT32_VERTICES + 1, torch.int32, False),
        (MAX_INT32_VERTICES + 1, torch.int64, True),
    ],
)
def test_vertex_counts_that_int32_faces_can_number(count, index_dtype, fits):
    assert as_index_dtype(index_dtype) is index_dtype
    if fits:
        check_vertices_fit(count, index_dtype)
    else:
        with pytest.raises(ValueError, match="does not fit index_dtype=torch.int32"):
            check_vertices_fit(count, index_dtype)


@every_form
def test_opcheck_with_int32_faces(form):
    torch.library.opcheck(
        form.native.marching_cubes.default,
        (form.place(sphere((7, 8, 9))), 0.25, False, True, None),
        dict(index_dtype=torch.int32),
    )


def test_compiled_mesher_gives_int32_faces():
    def mesh(volume):
        return tessavox.marching_cubes(volume, 0.1, index_dtype=torch.int32)

    volume = rough_noise((9, 9, 9), 9)
    vertices, faces = torch.compile(mesh, fullgraph=True)(volume)
    assert faces.dtype == torch.int32
    assert torch.equal(faces, mesh(volume)[1])


def two_meshes():
    vertices, faces = tessavox.marching_cubes(closed_noise(20, 1), 0.0, index_dtype=torch.int32)
    return vertices, faces


# The utilities of meshes, each as a function of (vertices, faces) whose
# result must not depend on the faces' dtype.
UTILITIES = {
    "mesh_components": lambda v, f: tuple(mesh_components(f, len(v))),
    "keep_components": lambda v, f: keep_components(v, f, largest=True)[:1] + keep_components(v, f)[2:],
    "smooth_mesh": lambda v, f: (torch.from_numpy(tessavox.smooth_mesh(v.numpy(), f.numpy(), iterations=3)),),
    "decimate_mesh": lambda v, f: tuple(map(torch.from_numpy, tessavox.decimate_mesh(v.numpy(), f.numpy(), 0.5))),
    "surface_measures": lambda v, f: tuple(map(torch.tensor, tessavox.mesh.surface_measures(v, f))),
    "is_closed": lambda v, f: (torch.tensor(tessavox.mesh.is_closed(f)),),
}


@pytest.mark.parametrize("name", UTILITIES)
def test_mesh_utilities_take_int32_faces(name):
    vertices, faces = two_meshes()
    utility = UTILITIES[name]
    for a, b in zip(utility(vertices, faces), utility(vertices, faces.long()), strict=True):
        assert torch.equal(a, b.to(a.dtype))


@pytest.mark.parametrize("extension", [".ply", ".obj", ".stl", ".glb"])
def test_write_mesh_writes_int32_faces_as_int64_ones(tmp_path, extension):
    vertices, faces = two_meshes()
    normals = torch.nn.functional.normalize(vertices, dim=1)
    tessavox.write_mesh(tmp_path / f"narrow{extension}", vertices, faces, normals)
    tessavox.write_mesh(tmp_path / f"wide{extension}", vertices, faces.long(), normals)
    assert (tmp_path / f"narrow{extension}").read_bytes() == (tmp_path / f"wide{extension}").read_bytes()


@every_form
@pytest.mark.parametrize("method", ["surface_nets", "marching_cubes"])
def test_label_surfaces_give_int32_faces(form, method):
    g = torch.Generator().manual_seed(10)
    labels = torch.randint(4, (9, 10, 11), generator=g, dtype=torch.int16)
    wide = extract_labels(form.native, form.place(labels), device=form.device, **LABEL_OPTIONS, method=method)
    narrow = extract_labels(
        form.native, form.place(labels), device=form.device, **LABEL_OPTIONS, method=method, index_dtype=torch.int32
    )
    assert narrow[1].dtype == torch.int32
    assert torch.equal(narrow[1].long(), wide[1])
    assert torch.equal(narrow[0], wide[0]) and torch.equal(narrow[2], wide[2])


LABEL_OPTIONS = dict(
    ids=None, background=0, spacing=(1, 1, 1), origin=(0, 0, 0), smoothing=0, largest=False, min_size=None
)
