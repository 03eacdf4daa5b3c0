"""allow_degenerate=False as numpy's unique rows do it: the reference the
native merge and the devices' tensor merge are compared with."""

import numpy as np


def merged_by_positions(vertices, faces):
    """Each vertex merged into the first at its position, the triangles that
    collapse dropped, then the vertices no face uses. Takes numpy arrays or
    tensors; returns (the indices of the vertices kept, the faces) as numpy
    arrays."""
    vertices, faces = (np.asarray(a.cpu()) if hasattr(a, "cpu") else np.asarray(a) for a in (vertices, faces))
    _, first, group = np.unique(vertices, axis=0, return_index=True, return_inverse=True)
    merged = first[group.reshape(-1)][faces]
    merged = merged[(merged[:, 0] != merged[:, 1]) & (merged[:, 1] != merged[:, 2]) & (merged[:, 2] != merged[:, 0])]
    used = np.unique(merged)
    return used, np.searchsorted(used, merged)
