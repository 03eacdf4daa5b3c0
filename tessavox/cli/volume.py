"""A volume as the command line meshes it, and the checks made before one is
read: a 3-D volume of numbers that fits the memory, from what its file
declares. Samples are kept in the dtype the library meshes them in: float64
for float64 and 32/64-bit integer samples, float32 for the others; a label
map read within ``label_maps()`` keeps its integer dtype, so that no two ids
become one number."""

import contextlib
import contextvars
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import torch

from .._arguments import compute_dtype
from .errors import UsageError
from .progress import Progress

# Whether the volumes read now are label maps (``tessavox labels``).
_LABEL_MAPS = contextvars.ContextVar("label_maps", default=False)

# Copying in slabs of about this many bytes converts the element type as it
# goes and lets a progress bar follow a large read.
SLAB_BYTES = 32 << 20


@dataclass
class Volume:
    """A volume read from a file."""

    samples: np.ndarray  # float32 or float64 [nz, ny, nx], C-contiguous
    # Index (x, y, z, 1) to world coordinates, when the file gives it.
    index_to_world: np.ndarray | None = None
    # Why the file's index-to-world affine cannot place the samples, if it cannot.
    placement_fault: str | None = None


def affine_fault(affine: np.ndarray, fields: str, linear_fields: str | None = None) -> str | None:
    """Why ``affine`` cannot place samples in the world, naming the header's
    ``fields`` it came from (``linear_fields`` those of its 3 x 3 part, when
    other): not finite, or singular. None when it can."""
    if not np.isfinite(affine).all():
        return f"the header's {fields} holds NaN or infinity"
    if np.linalg.det(affine[:3, :3]) == 0:
        return f"the header's {linear_fields or fields} is singular: it maps the volume onto a plane or a line"
    return None


def available_memory() -> int:
    """Bytes of memory available to a new allocation without swapping, as the
    system estimates it (MemAvailable on Linux), else the free memory."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def check_memory(needed: int, max_memory: int | None, what: str) -> None:
    """Refuses work that needs more than ``max_memory`` bytes (None: no limit)."""
    if max_memory is not None and needed > max_memory:
        raise UsageError(
            f"{what}: {size_text(needed)} of memory needed, more than --max-memory {size_text(max_memory)}; "
            "raise --max-memory if the machine has it"
        )


def size_text(size: int) -> str:
    """A size in bytes for people: 512 bytes, 3.5 MiB, 12.0 GiB."""
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size} {unit}" if unit == "bytes" else f"{size:.1f} {unit}"
        size /= 1024


@contextlib.contextmanager
def label_maps():
    """Within it, every reader reads a label map: integer samples kept in
    their dtype (in the machine's byte order), float and bool samples refused."""
    token = _LABEL_MAPS.set(True)
    try:
        yield
    finally:
        _LABEL_MAPS.reset(token)


def samples_dtype(element: np.dtype) -> np.dtype:
    """The dtype ``tessavox.marching_cubes`` computes samples of ``element`` in;
    booleans (masks) count as numbers, floats wider than float64 as float64.
    Labels (within ``label_maps()``) keep their dtype."""
    if _LABEL_MAPS.get():
        return element.newbyteorder("=")
    if element.kind == "f" and element.itemsize > 8:
        return np.dtype(np.float64)
    wrapped = torch.from_numpy(np.empty(0, dtype=element.newbyteorder("="))).dtype
    return np.dtype(np.float64) if compute_dtype(wrapped) == torch.float64 else np.dtype(np.float32)


def check_volume(path, shape, dtype, max_memory: int | None, inflated: bool = False) -> None:
    """Refuses, from what a file declares and before its samples are read, a
    volume that is not 3-D, holds no samples or no numbers, or needs more
    than ``max_memory``: the samples in the dtype they are meshed in, plus the
    file's own copy when it is ``inflated`` whole into memory."""
    shape = tuple(shape)
    if len(shape) != 3:
        raise UsageError(f"{path}: the volume must be 3-D, got shape {shape}")
    if min(shape) < 0:
        raise UsageError(f"{path}: damaged header: negative shape {shape}")
    if 0 in shape:
        raise UsageError(f"{path}: the volume holds no samples, shape {shape}")
    element = np.dtype(dtype)
    if element.kind not in "biuf":
        raise UsageError(f"{path}: cannot mesh samples of type {element}; expected numbers")
    if _LABEL_MAPS.get():
        _check_labels_dtype(path, element)
    count = int(np.prod(shape, dtype=object))
    needed = count * (samples_dtype(element).itemsize + (element.itemsize if inflated else 0))
    check_memory(needed, max_memory, f"{path}: {' x '.join(map(str, shape))} samples of {element}")


def _check_labels_dtype(path, element):
    if element.kind == "b":
        raise UsageError(
            f"{path}: holds a mask (bool), not a label map of integer ids; mesh it with tessavox mesh --level 0.5"
        )
    if element.kind == "f":
        raise UsageError(
            f"{path}: holds samples of type {element}, not a label map of integer ids; "
            "convert the labels to integers first, or mesh an iso-level with tessavox mesh"
        )


def copy_samples(source, path) -> np.ndarray:
    """``source`` (an array or array-like with (z, y, x) axes, checked by
    ``check_volume``) copied into a new array of the dtype the library
    computes it in, one slab of z at a time."""
    element = np.dtype(source.dtype)
    nz = source.shape[0]
    samples = np.empty(source.shape, dtype=samples_dtype(element))
    slice_bytes = max(1, element.itemsize * int(np.prod(source.shape[1:], dtype=np.int64)))
    step = max(1, SLAB_BYTES // slice_bytes)
    with Progress(f"reading {Path(path).name}", unit="slice") as progress:
        for start in range(0, nz, step):
            samples[start : start + step] = source[start : start + step]
            progress(min(start + step, nz), nz)
    return samples
