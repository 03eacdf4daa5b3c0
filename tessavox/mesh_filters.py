"""Smoothing and simplifying meshes through well-kept libraries of the field:
Taubin smoothing by trimesh (which needs SciPy) and quadric-error decimation by
``fast-simplification``; both are optional (``pip install "tessavox[mesh]"``).

Smoothing moves vertices only, so a closed mesh stays closed and its faces
keep their winding; Taubin's alternating shrink and inflate steps remove the
terracing of marching cubes while keeping the enclosed volume. Decimation
collapses edges in order of quadric error without checking the topology: a
smooth closed surface stays closed and outward, but where sheets of the
surface come within an edge of each other (noise, thin walls) or at extreme
reductions the library can merge them, leaving edges shared by four faces
(``tessavox.mesh.is_closed`` tells). tessavox leaves such a result as the
library gives it.
"""

import importlib.util
import numbers

import numpy as np

from .mesh import checked_mesh

# Equal shrinking and inflating steps (trimesh's defaults): the enclosed volume
# of marching-cubes meshes stays within 0.2 % after 40 passes, where a larger
# inflating step (Taubin's mu = 0.53) slowly inflates them.
TAUBIN_LAMBDA, TAUBIN_MU = 0.5, 0.5


def smooth_mesh(
    vertices: np.ndarray,
    faces: np.ndarray,
    iterations: int = 10,
    *,
    lamb: float = TAUBIN_LAMBDA,
    mu: float = TAUBIN_MU,
) -> np.ndarray:
    """Taubin smoothing (``trimesh.smoothing.filter_taubin``, uniform weights).

    Args:
        vertices: [V, 3] numpy array.
        faces: [F, 3] indices into ``vertices``.
        iterations: passes, each a shrinking step by ``lamb`` and an inflating
            step by ``mu``.
        lamb, mu: the step sizes, ``0 < lamb <= mu``.

    Returns:
        The smoothed vertices [V, 3] in the dtype given; the faces are
        unchanged, and so are the vertices that no face uses.

    Raises:
        ImportError: without trimesh's smoothing dependency SciPy.
        ValueError, TypeError: for arrays that are not a mesh, as ``write_mesh``
            refuses them.
    """
    _require("scipy", "smoothing needs SciPy (for trimesh's Laplacian): pip install scipy")
    import trimesh

    if not isinstance(iterations, numbers.Integral) or iterations < 0:
        raise ValueError(f"iterations must be a whole number, at least 0, got {iterations!r}")
    vertices, faces = checked_mesh(vertices, faces)
    smoothed = vertices.copy()
    if iterations == 0 or len(faces) == 0:
        return smoothed
    # trimesh's Laplacian has a row per vertex that a face uses: the others
    # are left out, and stay where they are.
    used, used_faces = np.unique(faces, return_inverse=True)
    mesh = trimesh.Trimesh(
        vertices[used].astype(np.float64), used_faces.reshape(faces.shape), process=False, validate=False
    )
    # trimesh counts each shrinking or inflating step as one iteration.
    trimesh.smoothing.filter_taubin(mesh, lamb=lamb, nu=mu, iterations=2 * int(iterations))
    smoothed[used] = np.asarray(mesh.vertices)
    return smoothed


def decimate_mesh(
    vertices: np.ndarray, faces: np.ndarray, target: float | int, *, aggressiveness: float = 7.0
) -> tuple[np.ndarray, np.ndarray]:
    """Quadric-error decimation (``fast_simplification.simplify``).

    Args:
        vertices: [V, 3] numpy array.
        faces: [F, 3] indices into ``vertices``.
        target: a number in (0, 1], the share of the faces to keep (1 keeps
            them all), or an int of at least 2, the number of faces to reach
            (at most F).
        aggressiveness: fast-simplification's ``agg``: higher is faster and
            coarser, lower keeps the shape better but may stop short of the
            target.

    Returns:
        ``(vertices, faces)``: a new mesh, its vertices in the dtype given and
        faces int64.

    Raises:
        ImportError: without fast-simplification.
        ValueError: for a target outside those ranges, arrays that are not
            [N, 3] or faces outside ``[0, V)``.
        TypeError: for faces that are not integers.
    """
    _require("fast_simplification", "decimation needs fast-simplification: pip install fast-simplification")
    import fast_simplification

    vertices, faces = checked_mesh(vertices, faces)
    face_count = target_face_count(target, len(faces))
    if face_count >= len(faces):
        return vertices.copy(), faces.astype(np.int64)
    points, triangles = fast_simplification.simplify(
        vertices.astype(np.float64), faces.astype(np.int64), target_count=face_count, agg=aggressiveness
    )
    return points.astype(vertices.dtype), triangles.astype(np.int64)


def target_face_count(target: float | int, face_count: int) -> int:
    """The faces a decimation ``target`` asks for out of ``face_count``: a
    number in (0, 1] is a share (1, as 1.0, keeps every face), an int above
    1 a number (at most ``face_count``)."""
    if isinstance(target, bool) or not isinstance(target, numbers.Real):
        raise TypeError(f"target must be a share of the faces (a float) or a face count (an int), got {target!r}")
    if isinstance(target, numbers.Integral) and target != 1:
        if target < 1:
            raise ValueError(f"a face count must be at least 2, got {target}")
        return min(int(target), face_count)
    if not 0 < target <= 1:
        raise ValueError(f"a share of the faces must lie in (0, 1], got {target}")
    return max(1, round(target * face_count))


def _require(module, message):
    if importlib.util.find_spec(module) is None:
        raise ImportError(message)
