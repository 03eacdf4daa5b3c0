"""Label maps as meshes: one pass over a segmentation gives the walls between
all of its labels, each face carrying the pair of labels it separates, so that
a wall between two labels is one set of faces and vertices that both labels'
meshes share.

The native core (``label_surfaces`` of the form ``tessavox._native`` picks for
the labels' device) numbers the vertices and faces in the order of their
samples; this module checks and converts the input, keeps the chosen labels
and components, and maps the vertices to world units.
"""

from collections.abc import Sequence
from typing import Literal

import numpy as np
import torch

from . import _C, _edges, _native
from ._arguments import (
    as_flag,
    as_index_dtype,
    as_triple,
    check_choice,
    check_placement,
    check_three_dimensional,
    check_vertices_fit,
)
from ._merge import drop_unused_vertices
from ._native import NativeForm

METHODS = ("surface_nets", "marching_cubes")
_METHOD_NUMBERS = {"marching_cubes": 0, "surface_nets": 1}

# The signed dtype of each label dtype's size: ids are compared as bits, in
# the dtype whose operations torch offers everywhere.
_SIGNED = {1: torch.int8, 2: torch.int16, 4: torch.int32, 8: torch.int64}


def label_surfaces(
    labels: torch.Tensor | np.ndarray,
    *,
    ids: Sequence[int] | np.ndarray | torch.Tensor | None = None,
    background: int = 0,
    method: Literal["surface_nets", "marching_cubes"] = "surface_nets",
    spacing: Sequence[float] = (1.0, 1.0, 1.0),
    origin: Sequence[float] = (0.0, 0.0, 0.0),
    smoothing: int = 0,
    largest: bool = False,
    min_size: int | None = None,
    index_dtype: torch.dtype = torch.int64,
    device: torch.device | str | None = None,
) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor] | tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The walls between the labels of a label volume, in one pass over it.

    Args:
        labels: a 3-D torch tensor or numpy array ``[Nz, Ny, Nx]`` of integer
            ids (uint8 to uint64, int8 to int64), compared exactly, as bits.
        ids: the labels to mesh (a sequence, array or tensor of ids); by
            default every label but the background. The walls of the chosen
            labels keep the labels on their other side, chosen or not.
        background: the id outside every object; no face lies between two of
            its samples. It must fit the dtype of ``labels``.
        method: ``"surface_nets"``: one vertex per cell (cube of eight
            samples) that holds two labels or more (one per sheet where
            separate sheets cross it), two triangles across every edge between
            samples of two labels, so that walls and their junctions are
            shared by construction. ``"marching_cubes"``:
            discrete multi-label marching cubes, vertices at the midpoints of
            the edges between two labels (and at the centres of the cell faces
            and cells where three or more meet); a label's mesh where it meets
            the background alone is ``marching_cubes(labels == id, 0.5,
            inside="above")``.
        spacing: the distance between neighbouring samples along x, y and z.
        origin: the world position (x, y, z) of the sample ``labels[0, 0, 0]``.
        smoothing: passes of constrained smoothing (surface nets only): each
            vertex moves half way toward its neighbours on the same walls and
            junction lines, staying inside its cell; shared walls stay shared.
        largest: keep only the largest connected piece of each label's mesh.
        min_size: keep only the pieces of each label's mesh of at least this
            many faces. A label's dropped piece leaves its neighbours closed:
            their faces there face the background instead.
        index_dtype: the faces' dtype, ``torch.int64`` or ``torch.int32``
            (half the memory; equal to the int64 faces after ``.long()``). A
            mesh of more than 2**31 vertices is refused with int32.
        device: where to compute; by default where ``labels`` are.

    Returns:
        ``(vertices, faces, face_labels)`` (numpy arrays for a numpy volume,
        else tensors on ``device``):

        - vertices [V, 3] float32: (x, y, z) in world units.
        - faces [F, 3] of ``index_dtype``: indices into vertices, each wound so that its
          normal points from ``face_labels[f, 0]`` into ``face_labels[f, 1]``.
        - face_labels [F, 2], of the dtype of ``labels``: the label each face's
          normal points away from, then the one it points into; the
          background is on the outer side of the objects.

        ``label_mesh`` takes one label's mesh out of them.

    Raises:
        TypeError: for float or boolean volumes, or ids that are not integers.
        ValueError: for ids that are not in the volume, a background or id
            that does not fit the dtype, or a bad option.
    """
    source = labels.device if isinstance(labels, torch.Tensor) else torch.device("cpu")
    device = source if device is None else torch.device(device)
    return extract_labels(
        _native.for_device(device),
        labels,
        device=device,
        ids=ids,
        background=background,
        method=method,
        spacing=spacing,
        origin=origin,
        smoothing=smoothing,
        largest=largest,
        min_size=min_size,
        index_dtype=index_dtype,
    )


def extract_labels(
    form: NativeForm,
    labels: torch.Tensor | np.ndarray,
    *,
    device: torch.device,
    ids,
    background,
    method,
    spacing,
    origin,
    smoothing,
    largest,
    min_size,
    index_dtype=torch.int64,
):
    """``label_surfaces`` on the native functions of ``form``, so that tests run
    it on the emulated device; the arguments are those of ``label_surfaces``."""
    is_numpy = isinstance(labels, np.ndarray)
    labels = as_label_volume(labels)
    check_choice("method", method, METHODS)
    background = as_id("background", background, labels.dtype)
    wanted = None if ids is None else as_ids(ids, labels.dtype)
    spacing = as_triple("spacing", spacing, positive=True)
    origin = as_triple("origin", origin, positive=False)
    smoothing = as_smoothing(smoothing, method)
    largest = as_flag("largest", largest)
    min_size = as_min_size(min_size)
    index_dtype = as_index_dtype(index_dtype)
    check_placement(spacing, origin, labels.shape, torch.float32)

    labels = _native.native_layout(labels.to(device), labels.dtype)
    with torch.no_grad():
        vertices, faces, face_labels = form.label_surfaces(labels, background, _METHOD_NUMBERS[method], smoothing)
    signed = _signed(face_labels)
    if wanted is not None:
        check_ids_present(wanted, signed, labels, background)
        chosen = torch.isin(signed, wanted.to(signed.device)).any(dim=1)
        faces, signed = faces[chosen], signed[chosen]
    if largest or min_size is not None:
        faces, signed = keep_label_components(faces, signed, vertices.shape[0], background, largest, min_size)
    # The mesher's own faces use every vertex; a volume without cells has
    # edge vertices and no faces.
    if faces.shape[0] < face_labels.shape[0] or faces.shape[0] == 0:
        vertices, faces, _ = drop_unused_vertices(vertices, faces)
    vertices = _edges.to_world(vertices, spacing, origin)
    check_vertices_fit(vertices.shape[0], index_dtype)
    outputs = (vertices, faces.to(index_dtype), signed.view(labels.dtype))
    return tuple(t.cpu().numpy() for t in outputs) if is_numpy else outputs


def label_mesh(
    vertices: torch.Tensor | np.ndarray,
    faces: torch.Tensor | np.ndarray,
    face_labels: torch.Tensor | np.ndarray,
    id: int,
) -> tuple[torch.Tensor, torch.Tensor] | tuple[np.ndarray, np.ndarray]:
    """One label's mesh from the outputs of ``label_surfaces``.

    Args:
        vertices, faces, face_labels: as ``label_surfaces`` returns them.
        id: the label, of the dtype of ``face_labels``.

    Returns:
        ``(vertices, faces)``: the faces that bound the label, in their order
        in the whole mesh, wound outward from it, and only the vertices they
        use, in their order in the whole mesh (the same values, bit for bit).
        Numpy arrays for numpy inputs.
    """
    is_numpy = isinstance(vertices, np.ndarray)
    vertices = _native.as_real_tensor(vertices, "vertices")
    faces = _native.as_real_tensor(faces, "faces")
    face_labels = _native.as_real_tensor(face_labels, "face_labels")
    check_label_dtype(face_labels.dtype, "face_labels")
    check_face_labels(faces, face_labels)
    wanted = as_id("id", id, face_labels.dtype)
    signed = _signed(face_labels)
    outward, inward = signed[:, 0] == wanted, signed[:, 1] == wanted
    own = faces[outward | inward].clone()
    flip = inward[outward | inward]
    own[flip] = own[flip][:, [0, 2, 1]]
    vertices, own, _ = drop_unused_vertices(vertices, own.to(torch.int64))
    return (vertices.numpy(), own.numpy()) if is_numpy else (vertices, own)


def _signed(t: torch.Tensor) -> torch.Tensor:
    """``t``'s bits as the signed integers of its size."""
    return t.view(_SIGNED[t.element_size()])


def check_label_dtype(dtype: torch.dtype, name: str) -> None:
    if dtype == torch.bool:
        raise TypeError(f"{name} must hold integer ids, got bool: a mask is meshed by tessavox.marching_cubes")
    if dtype.is_floating_point or dtype.is_complex:
        raise TypeError(f"{name} must hold integer ids, got {dtype}: round or cast the volume to an integer dtype")


def as_label_volume(labels: torch.Tensor | np.ndarray) -> torch.Tensor:
    if isinstance(labels, np.ndarray) and labels.dtype.kind not in "biu":
        raise TypeError(f"labels must hold integer ids, got numpy dtype {labels.dtype}")
    labels = _native.as_real_tensor(labels, "labels")
    check_label_dtype(labels.dtype, "labels")
    check_three_dimensional(labels.shape)
    return labels


def _id_range(dtype: torch.dtype) -> tuple[int, int]:
    bits = 8 * torch.empty(0, dtype=dtype).element_size()
    if dtype in (torch.uint8, torch.uint16, torch.uint32, torch.uint64):
        return 0, 2**bits - 1
    return -(2 ** (bits - 1)), 2 ** (bits - 1) - 1


def _as_integer(name: str, value: object) -> int:
    if isinstance(value, bool | np.bool_) or not isinstance(value, int | np.integer):
        raise TypeError(f"{name} must be an integer id, got {value!r}")
    return int(value)


def as_id(name: str, value: object, dtype: torch.dtype) -> int:
    """An id as the int64 that holds the bits it has in ``dtype``."""
    value = _as_integer(name, value)
    low, high = _id_range(dtype)
    if not low <= value <= high:
        raise ValueError(f"{name} must fit the labels' dtype {dtype}, from {low} to {high}, got {value}")
    bits = 8 * torch.empty(0, dtype=dtype).element_size()
    value &= 2**bits - 1
    return value - 2**bits if value >= 2 ** (bits - 1) else value


def as_ids(ids: object, dtype: torch.dtype) -> torch.Tensor:
    """ids as a 1-D tensor of the signed dtype of ``dtype``'s size."""
    if isinstance(ids, np.ndarray | torch.Tensor):
        ids = ids.tolist()
    if isinstance(ids, int | np.integer) or not isinstance(ids, Sequence) or isinstance(ids, str):
        raise TypeError(f"ids must be a sequence of integer ids, got {ids!r}")
    values = [as_id("ids", value, dtype) for value in ids]
    return torch.tensor(values, dtype=torch.int64).to(_SIGNED[torch.empty(0, dtype=dtype).element_size()])


def check_ids_present(wanted: torch.Tensor, signed: torch.Tensor, labels: torch.Tensor, background: int) -> None:
    """Refuses the background among the ids and ids that no sample holds. The
    faces answer for most ids; only the others are looked for in the volume."""
    if bool((wanted == background).any()):
        raise ValueError(f"ids must not hold the background, {background}: it has no mesh of its own")
    found = torch.isin(wanted, signed.reshape(-1).to(wanted.device))
    for value in wanted[~found].tolist():
        if not bool((_signed(labels) == value).any()):
            raise ValueError(f"ids must be labels of the volume, got {value}, which no sample holds")


def check_face_labels(faces: torch.Tensor, face_labels: torch.Tensor) -> None:
    if faces.dim() != 2 or faces.shape[1] != 3:
        raise ValueError(f"faces must be [F, 3], got shape {tuple(faces.shape)}")
    if face_labels.shape != (faces.shape[0], 2):
        raise ValueError(f"face_labels must be [F, 2] for the {faces.shape[0]} faces, got {tuple(face_labels.shape)}")


def as_smoothing(smoothing: object, method: str) -> int:
    if isinstance(smoothing, bool | np.bool_) or not isinstance(smoothing, int | np.integer) or smoothing < 0:
        raise ValueError(f"smoothing must be a whole number of passes, at least 0, got {smoothing!r}")
    if smoothing and method != "surface_nets":
        raise ValueError(f"smoothing needs method='surface_nets', got method={method!r}")
    return int(smoothing)


def as_min_size(min_size: object) -> int | None:
    if min_size is None:
        return None
    if isinstance(min_size, bool | np.bool_) or not isinstance(min_size, int | np.integer) or min_size < 1:
        raise ValueError(f"min_size must be None or a whole number of faces, at least 1, got {min_size!r}")
    return int(min_size)


def keep_label_components(faces, signed, vertex_count, background, largest, min_size):
    """Keeps each label's pieces that matter. Each face has a side for each
    of its two labels; the sides of one label that share a vertex form its
    pieces, all found in one union-find over the sides. A dropped side takes
    the background's id, and a face whose two sides are the background goes."""
    if faces.shape[0] == 0:
        return faces, signed
    sides = signed.t().reshape(-1)  # the first labels of every face, then the second ones
    side_faces = faces.repeat(2, 1)
    meshed = sides != background
    _, label_of_side = torch.unique(sides, return_inverse=True)
    # A vertex of each label apart, so that pieces of two labels never join.
    keyed = label_of_side[:, None] * vertex_count + side_faces
    _, renumbered = torch.unique(keyed[meshed].reshape(-1), return_inverse=True)
    components, sizes = _C.mesh_components(renumbered.view(-1, 3).cpu().contiguous(), int(renumbered.max()) + 1)
    kept_component = torch.ones_like(sizes, dtype=torch.bool)
    if min_size is not None:
        kept_component &= sizes >= min_size
    if largest:
        component_label = torch.empty_like(sizes)
        component_label[components] = label_of_side[meshed].cpu()
        # Per label, the piece with most faces, the first of equal ones.
        order = np.lexsort((np.arange(len(sizes)), -sizes.numpy(), component_label.numpy()))
        first = np.ones(len(order), dtype=bool)
        first[1:] = component_label.numpy()[order][1:] != component_label.numpy()[order][:-1]
        largest_component = torch.zeros_like(kept_component)
        largest_component[torch.from_numpy(order[first])] = True
        kept_component &= largest_component
    kept = torch.ones_like(sides, dtype=torch.bool)
    kept[meshed] = kept_component[components].to(kept.device)
    sides = torch.where(kept, sides, torch.full_like(sides, background))
    signed = sides.view(2, -1).t()
    left = (signed != background).any(dim=1)
    return faces[left], signed[left].contiguous()
