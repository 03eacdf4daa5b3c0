"""A picture of a mesh, rendered without a display: shaded, seen from above
and to the front right (a three-quarter view, z up), inside its bounding box
with the axes labelled in world units.

VTK renders it when it is installed and can draw off-screen here (EGL or
OSMesa); matplotlib is the fallback.
"""

import io
import math
import os
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Literal

import numpy as np

WIDTH, HEIGHT = 1024, 768
# Viewing direction, from the object towards the camera, as matplotlib's
# view_init names it: degrees above the x-y plane and around z from +x.
ELEVATION, AZIMUTH = 25.0, -50.0
BACKGROUND = (1.0, 1.0, 1.0)
SURFACE = (0.45, 0.62, 0.85)
# Colours of labels, one after another in increasing order of the labels:
# Tableau's ten, which neighbours in the order tell apart.
LABEL_PALETTE = np.array(
    [
        (0.12, 0.47, 0.71),
        (1.00, 0.50, 0.05),
        (0.17, 0.63, 0.17),
        (0.84, 0.15, 0.16),
        (0.58, 0.40, 0.74),
        (0.55, 0.34, 0.29),
        (0.89, 0.47, 0.76),
        (0.50, 0.50, 0.50),
        (0.74, 0.74, 0.13),
        (0.09, 0.75, 0.81),
    ]
)
# Share of the picture's width or height that the mesh and its axes fill
# (VTK); the margin holds the axes' labels.
FILL = 0.8


@dataclass
class Preview:
    """What drew a picture, its size in pixels, and where world points fall in it."""

    renderer: str
    width: int
    height: int
    # World points [N, 3] -> pixel (column, row) [N, 2] in the written picture.
    to_pixels: Callable[[np.ndarray], np.ndarray]


def label_colours(labels: np.ndarray) -> np.ndarray:
    """[N, 3] colours (0 to 1) of ``labels`` [N]: one colour per label, the
    palette's in turn by increasing label."""
    _, rank = np.unique(labels, return_inverse=True)
    return LABEL_PALETTE[rank.reshape(-1) % len(LABEL_PALETTE)]


def render_preview(
    path: str | Path,
    vertices: np.ndarray,
    faces: np.ndarray,
    renderer: Literal["auto", "vtk", "matplotlib"] = "auto",
    face_colours: np.ndarray | None = None,
) -> Preview:
    """Renders a mesh to a PNG picture.

    Args:
        path: the PNG file to write.
        vertices: [V, 3] (x, y, z) in world units.
        faces: [F, 3] indices into ``vertices``.
        renderer: "vtk", "matplotlib", or "auto": VTK when it works here,
            else matplotlib.
        face_colours: [F, 3] colours (0 to 1) of the faces, or None for one
            colour.

    Returns:
        Which renderer drew the picture, its size, and the map from world
        points to its pixels.

    Raises:
        OSError: when the picture cannot be written.
    """
    vertices = np.asarray(vertices, dtype=np.float64)
    faces = np.asarray(faces, dtype=np.int64)
    colours = np.tile(SURFACE, (len(faces), 1)) if face_colours is None else np.asarray(face_colours, np.float64)
    if renderer in ("auto", "vtk"):
        try:
            return _render_with_vtk(path, vertices, faces, colours)
        except (ImportError, RuntimeError):
            if renderer == "vtk":
                raise
    return _render_with_matplotlib(path, vertices, faces, colours)


def _write_picture(path, png):
    """Writes the encoded picture; a failed write raises OSError and leaves
    no partial file of its own behind."""
    path = Path(path)
    existed = path.exists()
    try:
        path.write_bytes(png)
    except OSError:
        if not existed and path.is_file():
            path.unlink()
        raise


def _toward_camera():
    elevation, azimuth = math.radians(ELEVATION), math.radians(AZIMUTH)
    return np.array(
        [math.cos(elevation) * math.cos(azimuth), math.cos(elevation) * math.sin(azimuth), math.sin(elevation)]
    )


def _frame_scene(camera, vertices, low, high):
    """Aims a parallel projection along the viewing direction so that what is
    drawn fills FILL of the picture: the mesh, the bottom of its bounding box
    (the x and y axes) and the box's two vertical edges on the outline (where
    the z axis goes). Fitting a sphere around the whole box instead leaves
    much of the picture empty."""
    toward = _toward_camera()
    right = np.cross([0.0, 0.0, 1.0], toward)
    right /= np.linalg.norm(right)
    up = np.cross(toward, right)
    bottom = np.array([[x, y, low[2]] for x in (low[0], high[0]) for y in (low[1], high[1])])
    outline = bottom[[np.argmin(bottom @ right), np.argmax(bottom @ right)]] + [0.0, 0.0, high[2] - low[2]]
    drawn = np.concatenate([vertices, bottom, outline])
    across, upward = drawn @ right, drawn @ up
    centre = (low + high) / 2
    focal = centre + right * ((across.max() + across.min()) / 2 - centre @ right)
    focal += up * ((upward.max() + upward.min()) / 2 - centre @ up)
    half_width, half_height = np.ptp(across) / 2, np.ptp(upward) / 2
    camera.ParallelProjectionOn()
    camera.SetFocalPoint(*focal)
    camera.SetPosition(*(focal + toward * max(2 * np.linalg.norm(high - low), 1e-6)))
    camera.SetViewUp(0.0, 0.0, 1.0)
    camera.SetParallelScale(max(half_height, half_width * HEIGHT / WIDTH, 1e-6) / FILL)


def _render_with_vtk(path, vertices, faces, colours):
    if not os.environ.get("DISPLAY"):
        # Without an X server, go straight to EGL instead of warning about X first.
        os.environ.setdefault("VTK_DEFAULT_OPENGL_WINDOW", "vtkEGLRenderWindow")
    import vtkmodules.vtkRenderingFreeType  # noqa: F401  (text of the axes)
    import vtkmodules.vtkRenderingOpenGL2  # noqa: F401  (the OpenGL render window)
    from vtkmodules.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray, vtk_to_numpy
    from vtkmodules.vtkCommonCore import vtkPoints
    from vtkmodules.vtkCommonDataModel import vtkCellArray, vtkPolyData
    from vtkmodules.vtkFiltersCore import vtkPolyDataNormals
    from vtkmodules.vtkIOImage import vtkPNGWriter
    from vtkmodules.vtkRenderingAnnotation import vtkCubeAxesActor
    from vtkmodules.vtkRenderingCore import (
        vtkActor,
        vtkLightKit,
        vtkPolyDataMapper,
        vtkRenderer,
        vtkRenderWindow,
        vtkWindowToImageFilter,
    )

    points = vtkPoints()
    points.SetData(numpy_to_vtk(vertices, deep=True))
    triangles = vtkCellArray()
    triangles.SetData(
        numpy_to_vtkIdTypeArray(np.arange(0, 3 * len(faces) + 1, 3, dtype=np.int64), deep=True),
        numpy_to_vtkIdTypeArray(faces.ravel(), deep=True),
    )
    mesh = vtkPolyData()
    mesh.SetPoints(points)
    mesh.SetPolys(triangles)
    mesh.GetCellData().SetScalars(numpy_to_vtk(np.round(colours * 255).astype(np.uint8), deep=True))
    # Smooth shading from point normals, with sharp edges (a box's) kept
    # sharp; the winding is kept as it is.
    shading = vtkPolyDataNormals()
    shading.SetInputData(mesh)
    shading.SetFeatureAngle(60.0)
    shading.ConsistencyOff()
    shading.AutoOrientNormalsOff()

    mapper = vtkPolyDataMapper()
    mapper.SetInputConnection(shading.GetOutputPort())
    mapper.SetScalarModeToUseCellData()
    mapper.SetColorModeToDirectScalars()
    surface = vtkActor()
    surface.SetMapper(mapper)
    surface.GetProperty().SetSpecular(0.2)

    scene = vtkRenderer()
    scene.SetBackground(*BACKGROUND)
    scene.AddActor(surface)
    vtkLightKit().AddLightsToRenderer(scene)
    window = vtkRenderWindow()
    window.SetOffScreenRendering(1)
    window.SetSize(WIDTH, HEIGHT)
    window.AddRenderer(scene)

    low, high = vertices.min(axis=0), vertices.max(axis=0)
    bounds = [value for pair in zip(low, high, strict=True) for value in pair]
    camera = scene.GetActiveCamera()
    _frame_scene(camera, vertices, low, high)
    scene.ResetCameraClippingRange(bounds)

    axes = vtkCubeAxesActor()
    axes.SetBounds(bounds)
    axes.SetCamera(camera)
    axes.SetFlyModeToOuterEdges()
    for index, title in enumerate("xyz"):
        getattr(axes, f"Set{title.upper()}Title")(title)
        axes.GetTitleTextProperty(index).SetColor(0.1, 0.1, 0.1)
        axes.GetLabelTextProperty(index).SetColor(0.1, 0.1, 0.1)
    for lines in (axes.GetXAxesLinesProperty(), axes.GetYAxesLinesProperty(), axes.GetZAxesLinesProperty()):
        lines.SetColor(0.3, 0.3, 0.3)
    scene.AddActor(axes)

    window.Render()
    capture = vtkWindowToImageFilter()
    capture.SetInput(window)
    capture.Update()
    pixels = vtk_to_numpy(capture.GetOutput().GetPointData().GetScalars())
    if (pixels == pixels[0]).all():
        raise RuntimeError("VTK rendered an empty picture (no working off-screen OpenGL)")
    # Encoded in memory and written by Python, so that a failed write raises
    # OSError instead of being printed by libpng and ignored.
    writer = vtkPNGWriter()
    writer.WriteToMemoryOn()
    writer.SetInputConnection(capture.GetOutputPort())
    writer.Write()
    _write_picture(path, vtk_to_numpy(writer.GetResult()).tobytes())

    matrix = camera.GetCompositeProjectionTransformMatrix(scene.GetTiledAspectRatio(), -1.0, 1.0)
    world_to_clip = np.array([[matrix.GetElement(row, column) for column in range(4)] for row in range(4)])

    def to_pixels(world):
        clip = np.c_[np.asarray(world, dtype=np.float64), np.ones(len(world))] @ world_to_clip.T
        ndc = clip[:, :2] / clip[:, 3:]
        return np.c_[(ndc[:, 0] + 1) / 2 * WIDTH, (1 - ndc[:, 1]) / 2 * HEIGHT]

    return Preview("VTK", WIDTH, HEIGHT, to_pixels)


def _render_with_matplotlib(path, vertices, faces, colours):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    figure = Figure(figsize=(WIDTH / 100, HEIGHT / 100), dpi=100, facecolor=BACKGROUND)
    canvas = FigureCanvasAgg(figure)
    axes = figure.add_subplot(projection="3d", facecolor=BACKGROUND)
    triangles = vertices[faces]
    # Lambert shading from a light beside the camera, both sides lit alike.
    normals = np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
    normals /= np.maximum(np.linalg.norm(normals, axis=1, keepdims=True), np.finfo(np.float64).tiny)
    light = _toward_camera() + np.array([0.0, 0.0, 0.5])
    brightness = 0.35 + 0.65 * np.abs(normals @ (light / np.linalg.norm(light)))
    axes.add_collection3d(Poly3DCollection(triangles, facecolors=brightness[:, None] * colours, edgecolor="none"))

    low, high = vertices.min(axis=0), vertices.max(axis=0)
    for set_limits, lo, hi in zip((axes.set_xlim, axes.set_ylim, axes.set_zlim), low, high, strict=True):
        set_limits(lo, hi if hi > lo else lo + 1)
    axes.set_box_aspect(np.maximum(high - low, (high - low).max() * 1e-3))
    axes.set_xlabel("x")
    axes.set_ylabel("y")
    axes.set_zlabel("z")
    axes.view_init(elev=ELEVATION, azim=AZIMUTH)
    canvas.draw()
    encoded = io.BytesIO()
    figure.savefig(encoded, format="png", dpi=100, facecolor=BACKGROUND)
    _write_picture(path, encoded.getvalue())

    projection = axes.get_proj()
    to_display = axes.transData

    def to_pixels(world):
        projected = np.c_[np.asarray(world, dtype=np.float64), np.ones(len(world))] @ projection.T
        display = to_display.transform(projected[:, :2] / projected[:, 3:])
        return np.c_[display[:, 0], HEIGHT - display[:, 1]]

    return Preview("matplotlib", WIDTH, HEIGHT, to_pixels)
