"""The options of tessavox.marching_cubes beyond the plain surface: a mask of
cells, a coarser step, values of other volumes at the vertices and several
levels at once, against scikit-image and SciPy, on every form."""

import itertools

import numpy as np
import pytest
import scipy.ndimage
import skimage.measure
import torch

import tessavox
from tessavox.mesh import is_closed
from tessavox.surface import extract_surface

from forms import CPU, device_forms, every_form
from volumes import closed_noise, gyroid, smooth_noise, sphere, torus


def run(form, volume, level=0.0, **options):
    """tessavox.marching_cubes on `form`'s native functions, with the volume
    and the mask and values placed where they read them."""
    defaults = dict(spacing=(1, 1, 1), origin=(0, 0, 0), inside="below", normals=False, allow_degenerate=True)
    defaults.update(options)
    defaults.setdefault("progress", None)
    for name in ("mask", "values"):
        if isinstance(defaults.get(name), torch.Tensor):
            defaults[name] = form.place(defaults[name])
    return extract_surface(form.native, form.place(volume), level, **defaults)


def scikit_image_mesh(volume, level, **options):
    """scikit-image's classic marching cubes with the same cases as ours
    (it marks the corners above the level), its vertices as (x, y, z)."""
    vertices, faces = skimage.measure.marching_cubes(-volume.numpy(), -level, method="lorensen", **options)[:2]
    return vertices[:, ::-1], faces


def assert_same_points(ours, theirs, atol=1e-5):
    """The same vertices (of the same count), in whatever order."""
    assert ours.shape == theirs.shape
    np.testing.assert_allclose(np.sort(ours, axis=0), np.sort(theirs, axis=0), rtol=0, atol=atol)


def random_mask(shape, seed, share=0.7):
    return torch.rand(shape, generator=torch.Generator().manual_seed(seed)) < share


# No sample equal to the level, where scikit-image places vertices by its own rule.
VOLUMES = {
    "sphere": lambda: sphere(21),
    "torus": lambda: torus(22),
    "gyroid_open": lambda: gyroid(20) + 0.1,
}


@every_form
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("name", VOLUMES)
def test_mask_keeps_the_cells_scikit_image_keeps(form, name, seed):
    volume = VOLUMES[name]()
    mask = random_mask(volume.shape, seed)
    vertices, faces = run(form, volume, mask=mask)
    sk_vertices, sk_faces = scikit_image_mesh(volume, 0.0, mask=mask.numpy())
    assert len(faces) == len(sk_faces) > 0
    # Only vertices of kept cells are left, each used.
    assert_same_points(vertices.cpu().numpy(), sk_vertices)
    assert torch.unique(faces).numel() == len(vertices)


@every_form
def test_mask_around_the_whole_object_changes_nothing(form):
    # The mask holds every cell the ball's surface passes through: the mesh
    # is the one without a mask, bit for bit, and closed.
    volume = sphere(20, radius=5.0)
    mask = sphere(20, radius=8.5) < 0
    masked = run(form, volume, mask=mask, normals=True)
    plain = run(form, volume, normals=True)
    for a, b in zip(masked, plain, strict=True):
        torch.testing.assert_close(a.cpu(), b.cpu(), rtol=0, atol=0)
    assert is_closed(masked[1])


@every_form
def test_mask_cuts_a_closed_surface_along_its_border_only(form):
    volume = sphere(20, radius=6.0)
    mask = torch.zeros(volume.shape, dtype=torch.bool)
    mask[:, :, :11] = True  # cells up to x = 10 are kept: the cut lies at x = 9..10
    vertices, faces = (t.cpu() for t in run(form, volume, mask=mask))
    plain_vertices, plain_faces = run(CPU, volume)
    # Every triangle left is a triangle of the whole mesh.
    kept = {tuple(map(tuple, t)) for t in vertices[faces].tolist()}
    assert kept <= {tuple(map(tuple, t)) for t in plain_vertices[plain_faces].tolist()}
    assert not is_closed(faces)
    # The open edges (used by one face) all lie on the cut.
    edges = torch.cat([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]).sort(dim=1).values
    unique, counts = torch.unique(edges, dim=0, return_counts=True)
    border = vertices[unique[counts == 1].reshape(-1)]
    assert len(border) > 0 and ((border[:, 0] >= 9) & (border[:, 0] <= 10)).all()


@every_form
@pytest.mark.parametrize("step", [2, 3])
@pytest.mark.parametrize("name", VOLUMES)
def test_step_size_as_scikit_image(form, name, step):
    volume = VOLUMES[name]()
    vertices, faces = run(form, volume, step_size=step, spacing=(0.5, 1.0, 2.0))
    sk_vertices, sk_faces = scikit_image_mesh(volume, 0.0, step_size=step, spacing=(2.0, 1.0, 0.5))
    assert len(faces) == len(sk_faces) > 0
    assert_same_points(vertices.cpu().numpy(), sk_vertices, atol=1e-4)


@every_form
def test_step_size_with_a_mask_as_scikit_image(form):
    volume = torus(23)
    mask = random_mask(volume.shape, 3, share=0.8)
    vertices, faces = run(form, volume, step_size=2, mask=mask)
    sk_vertices, sk_faces = scikit_image_mesh(volume, 0.0, step_size=2, mask=mask.numpy())
    assert len(faces) == len(sk_faces) > 0
    assert_same_points(vertices.cpu().numpy(), sk_vertices)


@every_form
@pytest.mark.parametrize("channels", [None, 3], ids=["one_volume", "three_channels"])
@pytest.mark.parametrize("step", [1, 2])
def test_values_are_trilinear_at_the_vertices(form, channels, step):
    volume = closed_noise(14, 5)
    shape = volume.shape if channels is None else (channels, *volume.shape)
    values = torch.stack([smooth_noise(volume.shape, seed) * 100 for seed in range(channels or 1)])
    values = values.reshape(shape)
    vertices, faces, at_vertices = run(form, volume, values=values, step_size=step, origin=(1.0, 2.0, 3.0))
    # scipy's linear interpolation at the vertices, in units of the samples
    # meshed (every step-th), axes (z, y, x).
    index = (vertices.cpu().double() - torch.tensor([1.0, 2.0, 3.0], dtype=torch.float64)).numpy()[:, ::-1] / step
    planes = values.reshape(-1, *volume.shape)[:, ::step, ::step, ::step].double().numpy()
    expected = np.stack([scipy.ndimage.map_coordinates(plane, index.T, order=1) for plane in planes], axis=1)
    expected = expected[:, 0] if channels is None else expected
    assert at_vertices.shape == expected.shape and at_vertices.dtype == vertices.dtype
    np.testing.assert_allclose(at_vertices.cpu().numpy(), expected, rtol=1e-5, atol=1e-4)


def test_values_of_the_volume_itself_are_the_level():
    volume = sphere(17).double()
    _, _, at_vertices = tessavox.marching_cubes(volume, 0.25, values=volume)
    torch.testing.assert_close(at_vertices, torch.full_like(at_vertices, 0.25), rtol=0, atol=1e-12)


@every_form
def test_several_levels_equal_single_levels_bit_for_bit(form):
    volume = closed_noise(13, 7)
    values = smooth_noise(volume.shape, 8)
    levels = [-0.3, 0.0, 0.45]
    options = dict(normals=True, values=values, inside="above")
    meshes = run(form, volume, levels, **options)
    assert isinstance(meshes, list) and len(meshes) == len(levels)
    for level, mesh in zip(levels, meshes, strict=True):
        single = run(form, volume, level, **options)
        for a, b in zip(mesh, single, strict=True):
            assert a.dtype == b.dtype
            torch.testing.assert_close(a, b, rtol=0, atol=0)


def test_several_levels_of_numpy_and_tensor_kinds():
    volume = sphere(12).numpy()
    for levels in ([0.5, 1.0], (0.5, 1.0), np.array([0.5, 1.0]), torch.tensor([0.5, 1.0])):
        meshes = tessavox.marching_cubes(volume, levels)
        assert [len(m[1]) for m in meshes] == [len(tessavox.marching_cubes(volume, level)[1]) for level in (0.5, 1.0)]
        assert all(isinstance(m[0], np.ndarray) for m in meshes)
    assert isinstance(tessavox.marching_cubes(volume, [0.5]), list)


def test_several_levels_report_one_progress():
    reports = []
    tessavox.marching_cubes(sphere(10), [0.0, 1.0, 2.0], progress=lambda done, total: reports.append((done, total)))
    assert reports[-1][0] == reports[-1][1]
    assert all(b[0] >= a[0] and b[1] == a[1] for a, b in itertools.pairwise(reports))


@device_forms
def test_device_matches_cpu_with_every_option(form):
    volume = torus(21)
    options = dict(
        mask=random_mask(volume.shape, 4),
        values=smooth_noise(volume.shape, 9),
        step_size=2,
        normals=True,
        allow_degenerate=False,
    )
    cpu = run(CPU, volume, [0.0, 0.5], **options)
    device = run(form, volume, [0.0, 0.5], **options)
    for cpu_mesh, device_mesh in zip(cpu, device, strict=True):
        for a, b in zip(cpu_mesh, device_mesh, strict=True):
            torch.testing.assert_close(a, b.cpu(), rtol=0, atol=0)


def test_a_step_may_reach_an_axis_of_one_sample():
    # An axis that has one sample has no cells whatever the step: the volume
    # is meshed as empty, like it is without a step.
    vertices, faces = tessavox.marching_cubes(torch.zeros(1, 9, 9), 0.5, step_size=4)
    assert vertices.shape == (0, 3) and faces.shape == (0, 3)


def test_mask_keeps_vertex_gradients():
    # Dropping the vertices of masked cells keeps each vertex's gradient.
    volume = sphere(12, radius=3.5).double().requires_grad_()
    mask = torch.zeros(volume.shape, dtype=torch.bool)
    mask[:, :, :7] = True
    vertices, faces = tessavox.marching_cubes(volume, mask=mask)
    plain, _ = tessavox.marching_cubes(volume)
    (grad,) = torch.autograd.grad(vertices.sum(), volume)
    kept = (plain.detach()[:, None, :] == vertices.detach()[None]).all(dim=2).any(dim=1)
    (expected,) = torch.autograd.grad(plain[kept].sum(), volume)
    torch.testing.assert_close(grad, expected)


REFUSALS = [
    ("mask_of_another_shape", dict(mask=torch.ones(4, 4, 4, dtype=torch.bool)), ValueError, "mask must have"),
    ("mask_of_numbers", dict(mask=torch.ones(5, 5, 5)), TypeError, "booleans"),
    ("step_zero", dict(step_size=0), ValueError, "at least 1"),
    ("step_fraction", dict(step_size=1.5), TypeError, "whole number"),
    ("step_beyond_the_volume", dict(step_size=5), ValueError, "at most 4"),
    ("step_beyond_int64", dict(step_size=2**63, values=torch.ones(5, 5, 5)), ValueError, "at most 4"),
    ("values_of_another_shape", dict(values=torch.ones(5, 5, 4)), ValueError, "values must be"),
    ("values_of_five_dimensions", dict(values=torch.ones(1, 1, 5, 5, 5)), ValueError, "values must be"),
    ("no_level", dict(level=[]), ValueError, "at least one level"),
    ("levels_of_two_dimensions", dict(level=torch.zeros(2, 2)), ValueError, "1-D"),
]


@pytest.mark.parametrize("options, error, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusals(options, error, message):
    with pytest.raises(error, match=message):
        tessavox.marching_cubes(sphere(5), **options)
