"""Iso-surfaces of volumes as indexed, watertight triangle meshes.

The native core (``marching_cubes`` of ``tessavox._C``, or of the emulated
device build in tests) places one vertex on every grid edge that crosses the
level and returns vertices in index units; this module converts the input,
maps the vertices to world units, adds normals and gradients, and converts
numpy inputs back to numpy.
"""
import math
import numbers
import warnings

import numpy as np
import torch

from . import _C

INSIDE_CHOICES = ("below", "above")


def marching_cubes(
    volume,
    level=0.0,
    *,
    spacing=(1.0, 1.0, 1.0),
    origin=(0.0, 0.0, 0.0),
    inside="below",
    normals=False,
    allow_degenerate=True,
    progress=None,
):
    """Extracts the iso-surface ``volume == level`` as an indexed triangle mesh.

    Args:
        volume: a 3-D torch tensor or numpy array indexed ``[z, y, x]``
            (x along the last axis), of any real dtype and memory layout, on
            any device. It is read, never modified.
        level: the iso-level. A sample is *below* when ``sample < level``;
            NaN is never below.
        spacing: the distance between neighbouring samples along x, y and z
            (the order of the vertex columns, i.e. the reverse of the array
            axes): a CT volume of shape ``[slices, rows, columns]`` with
            0.7 mm pixels and 2.5 mm slices has ``spacing=(0.7, 0.7, 2.5)``.
        origin: the world position (x, y, z) of the sample ``volume[0, 0, 0]``.
        inside: ``"below"`` when the object is where samples are below the
            level (signed distances), ``"above"`` when it is where they are at
            or above it (densities, CT). Triangles wind counter-clockwise seen
            from outside the object, so face normals point out of it.
        normals: also return unit vertex normals, from the volume's gradient
            (central differences, one-sided at the border), pointing out of
            the object.
        allow_degenerate: with False, vertices at the same position are
            merged and the triangles that collapse are dropped, as
            scikit-image does.
        progress: a callable ``progress(done, total)``, called on the calling
            thread as the work advances, ``done`` reaching ``total`` at the end.

    Returns:
        ``(vertices, faces)`` or, with ``normals=True``,
        ``(vertices, faces, normals)``, on the volume's device (numpy arrays
        for a numpy volume):

        - vertices [V, 3]: (x, y, z) in world units,
          ``origin + spacing * (i, j, k)`` for the fractional sample index
          (i, j, k); float64 for float64 and 32/64-bit integer volumes,
          float32 otherwise. They carry gradients with respect to the volume
          when it requires them.
        - faces [F, 3]: int64 indices into vertices, as torch indexes.
        - normals [V, 3]: same dtype as vertices.

        A volume without surface, or with an extent below 2, gives
        ``[0, 3]`` outputs.
    """
    raise NotImplementedError("tessavox.marching_cubes is being built on this branch")
