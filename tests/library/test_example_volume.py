"""The example volume against its definition, computed here independently in
float64 over the whole grid with numpy, and the picture the command line
draws of it: every shape in view, none in front of another."""

import numpy as np
import pytest
import trimesh

import tessavox
from tessavox.examples import BAND_SAMPLES


def reference_distance(size):
    """The union's signed distance in samples, limited to the band outside."""
    axis = np.linspace(-1.0, 1.0, size)
    z, y, x = np.meshgrid(axis, axis, axis, indexing="ij")
    sphere = np.sqrt((x + 0.55) ** 2 + (y + 0.45) ** 2 + (z - 0.3) ** 2) - 0.38
    q = np.stack([np.abs(x - 0.02), np.abs(y - 0.02), np.abs(z + 0.3)]) - 0.26
    box = np.linalg.norm(np.maximum(q, 0), axis=0) + np.minimum(q.max(axis=0), 0)
    torus = np.hypot(np.hypot(x - 0.55, z - 0.12) - 0.3, y - 0.5) - 0.11
    return np.minimum(np.minimum.reduce([sphere, box, torus]) * (size - 1) / 2, BAND_SAMPLES)


SIZES = {"smallest": 2, "odd": 3, "band wider than shapes": 17, "usual": 96}


@pytest.mark.parametrize("size", SIZES.values(), ids=SIZES.keys())
def test_example_volume_matches_its_definition(size):
    volume = tessavox.primitives_sdf(size)
    assert volume.shape == (size, size, size) and volume.is_contiguous()
    # float32 rounding of distances of up to `size` samples.
    np.testing.assert_allclose(volume.numpy(), reference_distance(size), rtol=0, atol=2e-6 * size)


def three_shapes(size):
    vertices, faces = tessavox.marching_cubes(tessavox.primitives_sdf(size).numpy(), 0.0)
    return trimesh.Trimesh(vertices, faces, process=False).split(only_watertight=True)


def test_example_is_three_closed_shapes():
    shapes = three_shapes(64)
    assert len(shapes) == 3
    # Genus: 0 for the sphere and the box, 1 for the torus.
    assert sorted(shape.euler_number for shape in shapes) == [0, 2, 2]


@pytest.mark.parametrize("renderer", ["vtk", "matplotlib"])
def test_picture_shows_every_shape_apart(tmp_path, renderer):
    from tessavox.cli.preview import render_preview

    shapes = three_shapes(48)
    whole = trimesh.util.concatenate(shapes)
    preview = render_preview(tmp_path / "example.png", whole.vertices, whole.faces, renderer=renderer)
    boxes = []
    for shape in shapes:
        pixels = preview.to_pixels(shape.vertices)
        low, high = pixels.min(axis=0), pixels.max(axis=0)
        assert (low >= 0).all() and (high <= [preview.width, preview.height]).all()
        boxes.append((low, high))
    # No shape's outline in the picture overlaps another's by more than a sliver.
    for index, (low, high) in enumerate(boxes):
        for other_low, other_high in boxes[index + 1 :]:
            overlap = np.clip(np.minimum(high, other_high) - np.maximum(low, other_low), 0, None).prod()
            smaller = min((high - low).prod(), (other_high - other_low).prod())
            assert overlap < 0.05 * smaller
    if renderer == "vtk":
        # Framed for the scene: the shapes span most of the picture's width.
        span = max(high[0] for _, high in boxes) - min(low[0] for low, _ in boxes)
        assert span > 0.6 * preview.width
