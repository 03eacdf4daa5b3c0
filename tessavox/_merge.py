"""allow_degenerate=False: vertices at the same position merged into the
first of them, and the triangles that collapse dropped. The CPU merges in
native passes (the operators coincident_vertices, merge_vertices_ and
remove_rows_); devices with tensor operations on the edge keys."""

import torch

from ._edges import edge_samples, to_world


def merge_coincident(form, vertices, grid_vertices, faces, followers, samples, spacing, origin):
    """Merges vertices at the same position into the first of them, drops the
    triangles that lose a corner that way, and renumbers the vertices that
    are left in their order. Returns (vertices, faces, followers): each of
    ``followers`` (keys, normals) that has a row per vertex follows the
    vertices; the others (None, or keys not asked for) stay as they are.

    Vertices lie on distinct grid edges, so two of them can only meet at a
    sample: each where it rounds (in world units) onto an end of its edge.
    That holds while neighbouring samples keep apart in world units; a
    placement that rounds neighbouring samples together falls back to
    comparing all positions. The CPU merges in native passes that find the
    edges from the grid positions (``grid_vertices``, in sample units) and
    rewrite the mesher's tensors, which are this call's own, in place; devices
    merge with tensor operations on the keys."""
    count = vertices.shape[0]
    device = vertices.device
    if count == 0:
        return vertices, faces, followers
    # World coordinates of the samples along each axis (x, y, z), rounded as
    # the vertices were, laid end to end.
    extents = samples.shape[::-1]
    axis_samples = [
        to_world(torch.arange(n, dtype=vertices.dtype, device=device)[:, None].expand(n, 3), spacing, origin)[:, a]
        for a, n in enumerate(extents)
    ]
    if any(bool((w[1:] == w[:-1]).any()) for w in axis_samples):
        vertices, faces, kept = _merge_equal_positions(vertices, faces)
        return vertices, faces, _follow(followers, kept, count)
    table = torch.cat(axis_samples)
    if form.coincident_vertices is not None:
        merged = form.coincident_vertices(vertices.detach(), grid_vertices, table, list(extents))
        if merged.shape[0] == 0:
            return vertices, faces, followers
        faces_left, removed = form.merge_vertices(faces, merged, count)
        faces = faces[: int(faces_left)]
        if vertices.requires_grad:
            # Autograd follows a gather, not rows moved in place (nor keys
            # saved for the backward pass).
            kept = torch.ones(count, dtype=torch.bool).index_fill_(0, removed, False).nonzero().squeeze(1)
            return vertices.index_select(0, kept), faces, _follow(followers, kept, count)
        left = count - removed.shape[0]
        moved = []
        for rows in (vertices, *followers):
            if rows is not None and rows.shape[0] == count:
                form.remove_rows(rows, removed)
                rows = rows[:left]
            moved.append(rows)
        return moved[0], faces, tuple(moved[1:])
    keys = followers[0]  # this path runs only with the keys asked for
    lower, upper, axis = edge_samples(samples, keys)
    extent = torch.tensor(extents, device=device).index_select(0, axis)
    table_start = torch.tensor([0, extents[0], extents[0] + extents[1]], device=device).index_select(0, axis)
    along = vertices.detach().gather(1, axis[:, None]).squeeze(1)
    lower_at = table_start + (lower // (upper - lower)) % extent
    on_lower = along == table.index_select(0, lower_at)
    on_upper = along == table.index_select(0, (lower_at + 1).clamp_(max=table.numel() - 1))
    # The sample each such vertex sits on, by flat index; every other vertex
    # stands for itself.
    candidates = (on_lower | on_upper).nonzero().squeeze(1)
    sample = torch.where(on_upper, upper, lower).index_select(0, candidates)
    samples_met, group = torch.unique(sample, return_inverse=True)
    if len(samples_met) == len(candidates):
        # No two vertices meet; every vertex of the mesher is used by a face.
        return vertices, faces, followers
    first = torch.full((len(samples_met),), count, device=device).scatter_reduce(0, group, candidates, "amin")
    representative = torch.arange(count, device=device).index_copy_(0, candidates, first.index_select(0, group))
    vertices, faces, kept = _merge_into(vertices, faces, representative)
    return vertices, faces, _follow(followers, kept, count)


def _follow(followers, kept, count):
    """The rows of the vertices ``kept`` of each follower that has one per vertex."""
    return tuple(
        rows.index_select(0, kept) if rows is not None and rows.shape[0] == count else rows for rows in followers
    )


def _merge_equal_positions(vertices, faces):
    """merge_coincident by comparing every position with every other."""
    count = vertices.shape[0]
    _, group = torch.unique(vertices.detach(), dim=0, return_inverse=True)
    order = torch.arange(count, device=vertices.device)
    first = torch.full((count,), count, device=vertices.device).scatter_reduce(0, group, order, "amin")
    return _merge_into(vertices, faces, first.index_select(0, group))


def _merge_into(vertices, faces, representative):
    """Points the faces at the ``representative`` of each vertex, drops the
    triangles that lose a corner that way and then the unused vertices."""
    faces = representative.to(faces.dtype).index_select(0, faces.reshape(-1)).view_as(faces)
    whole = (faces[:, 0] != faces[:, 1]) & (faces[:, 1] != faces[:, 2]) & (faces[:, 2] != faces[:, 0])
    return drop_unused_vertices(vertices, faces.index_select(0, whole.nonzero().squeeze(1)))


def drop_unused_vertices(
    vertices: torch.Tensor, faces: torch.Tensor
) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
    """Drops the vertices no face uses and renumbers the others in their
    order, in the faces' dtype.

    Returns:
        ``(vertices, faces, kept)``: ``kept`` [V'] int64 holds the indices of
        the vertices left, so that ``normals[kept]`` follows them.
    """
    corners = faces.reshape(-1)
    used = torch.zeros(vertices.shape[0], dtype=torch.bool, device=vertices.device)
    # index_put_ takes int32 indices, where index_fill_ takes int64 alone.
    used.index_put_((corners,), torch.ones((), dtype=torch.bool, device=vertices.device))
    kept = used.nonzero().squeeze(1)
    renumber = (torch.cumsum(used, 0) - 1).to(faces.dtype)
    return vertices.index_select(0, kept), renumber.index_select(0, corners).view_as(faces), kept
