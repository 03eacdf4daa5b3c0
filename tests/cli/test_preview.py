"""Pictures of meshes: the object is drawn where the camera's projection puts
it, shaded, on a plain background, by either renderer."""

import numpy as np
import pytest
import trimesh
from PIL import Image, ImageDraw
from test_cli import run_cli

from tessavox.cli.preview import BACKGROUND, render_preview


def surface_pixels(picture):
    """Where the bluish surface colour shows (axes and labels are grey)."""
    rgb = np.asarray(picture.convert("RGB"), dtype=np.int32)
    return rgb[..., 2] - rgb[..., 0] > 25


def silhouette(preview, mesh):
    """The projected triangles, filled: where the object must appear."""
    mask = Image.new("1", (preview.width, preview.height))
    draw = ImageDraw.Draw(mask)
    for triangle in preview.to_pixels(mesh.vertices)[mesh.faces]:
        draw.polygon([tuple(corner) for corner in triangle], fill=1)
    return np.asarray(mask)


def two_shapes():
    """A box and a sphere apart from each other, so the gap between them
    must stay background; world units far from the origin."""
    box = trimesh.creation.box(extents=(30, 20, 10))
    box.apply_translation((500, -200, 40))
    sphere = trimesh.creation.icosphere(subdivisions=3, radius=8)
    sphere.apply_translation((540, -170, 60))
    return trimesh.util.concatenate([box, sphere])


@pytest.mark.parametrize("renderer", ["vtk", "matplotlib"])
def test_object_appears_where_the_projection_puts_it(tmp_path, renderer):
    mesh = two_shapes()
    path = tmp_path / "picture.png"
    preview = render_preview(path, mesh.vertices, mesh.faces, renderer=renderer)
    picture = Image.open(path)
    assert picture.size == (preview.width, preview.height)

    drawn, expected = surface_pixels(picture), silhouette(preview, mesh)
    assert expected.sum() > 0.03 * expected.size  # the object fills a fair part of the picture
    overlap = (drawn & expected).sum() / (drawn | expected).sum()
    assert overlap > 0.9
    # Shaded: the surface takes many tones, not one flat colour.
    tones = np.asarray(picture.convert("L"))[drawn]
    assert np.ptp(tones) > 40
    # A white background, with dark axis lines and labels beside the object.
    rgb = np.asarray(picture.convert("RGB"))
    background = np.all(rgb == np.array(BACKGROUND) * 255, axis=-1)
    assert background[~expected].mean() > 0.7
    assert (np.all(rgb < 120, axis=-1) & ~expected).sum() > 200


def test_cli_writes_a_preview_of_the_mesh(tmp_path):
    from test_cli import ball_distance

    np.save(tmp_path / "ball.npy", ball_distance())
    run = run_cli(
        "mesh", tmp_path / "ball.npy", "-o", tmp_path / "ball.glb", "--preview", tmp_path / "ball.png", cwd=tmp_path
    )
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    picture = Image.open(tmp_path / "ball.png")
    drawn = surface_pixels(picture)
    rows, columns = np.nonzero(drawn)
    # The ball sits in the middle of the picture and fills a fair part of it.
    assert drawn.mean() > 0.05
    assert abs(columns.mean() / picture.width - 0.5) < 0.1 and abs(rows.mean() / picture.height - 0.5) < 0.1
    assert "preview" in run.stdout and "drawn with VTK" in run.stdout
