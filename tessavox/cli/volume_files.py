"""Reading volumes from files as arrays with (z, y, x) axes, in the dtype the
library meshes them in: float64 for float64 and 32/64-bit integer samples,
float32 for the others.

Each reader returns a ``Volume``: the samples, and where they lie in the
world when the file says so (NIfTI headers do; other formats leave it to
``--spacing`` and ``--origin``).
"""

import zipfile
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import torch

from ..surface import compute_dtype
from .errors import UsageError
from .progress import Progress, Spinner

# Copying in slabs of about this many bytes converts the element type as it
# goes and lets a progress bar follow a large read.
SLAB_BYTES = 32 << 20


@dataclass
class Volume:
    """A volume read from a file."""

    samples: np.ndarray  # float32 or float64 [nz, ny, nx], C-contiguous
    # Index (x, y, z, 1) to world coordinates, when the file gives it.
    index_to_world: np.ndarray | None = None


def read_volume(
    path: str | Path, key: str | None = None, shape: Sequence[int] | None = None, dtype: str | None = None
) -> Volume:
    """The volume in a file, its format chosen by the file name's extension.

    Args:
        path: a .npy, .npz, .nii, .nii.gz, .tif or .tiff file, or a raw file.
        key: the array to read from a .npz file that holds several.
        shape: (nz, ny, nx) of a raw file.
        dtype: the element type of a raw file, as numpy names it.

    Returns:
        The samples, and the index-to-world affine when the file gives one.

    Raises:
        UsageError: when the file is missing, unreadable or not a 3-D volume
            of numbers.
    """
    path = Path(path)
    if not path.is_file():
        raise UsageError(f"{path}: no such file" if not path.exists() else f"{path}: not a file")
    name = path.name.lower()
    try:
        if name.endswith(".npy"):
            volume = Volume(_read_npy(path))
        elif name.endswith(".npz"):
            volume = Volume(_read_npz(path, key))
        elif name.endswith((".nii", ".nii.gz")):
            volume = _read_nifti(path)
        elif name.endswith((".tif", ".tiff")):
            volume = Volume(_read_tiff(path))
        elif shape is not None or dtype is not None:
            volume = Volume(_read_raw(path, shape, dtype))
        else:
            raise UsageError(
                f"{path}: unknown format; name a .npy, .npz, .nii, .nii.gz, .tif or .tiff file, "
                "or give --shape and --dtype for a raw file"
            )
    except ModuleNotFoundError as error:
        raise UsageError(
            f"{path}: reading {_format_name(name)} needs the package {error.name}: pip install {error.name}"
        ) from None
    except PermissionError as error:
        raise UsageError(f"{path}: cannot read it ({error.strerror})") from None
    except (ValueError, OSError, EOFError, zipfile.BadZipFile) as error:
        raise UsageError(f"{path}: cannot read it as {_format_name(name)} ({error})") from None
    return volume


def _format_name(name):
    for suffix, format_name in (
        (".npy", "a .npy array"),
        (".npz", "a .npz archive"),
        (".nii", "NIfTI"),
        (".nii.gz", "NIfTI"),
        (".tif", "TIFF"),
        (".tiff", "TIFF"),
    ):
        if name.endswith(suffix):
            return format_name
    return "a raw volume"


def _samples_dtype(element):
    """The dtype ``tessavox.marching_cubes`` computes samples of ``element`` in;
    booleans (masks) count as numbers, floats wider than float64 as float64."""
    if element.kind == "f" and element.itemsize > 8:
        return np.dtype(np.float64)
    wrapped = torch.from_numpy(np.empty(0, dtype=element.newbyteorder("="))).dtype
    return np.dtype(np.float64) if compute_dtype(wrapped) == torch.float64 else np.dtype(np.float32)


def _as_volume(source, path):
    """``source`` (an array or array-like with (z, y, x) axes) copied into a
    new array of the dtype the library computes it in, one slab of z at a time."""
    if len(source.shape) != 3:
        raise UsageError(f"{path}: the volume must be 3-D, got shape {tuple(source.shape)}")
    if 0 in source.shape:
        raise UsageError(f"{path}: the volume holds no samples, shape {tuple(source.shape)}")
    element = np.dtype(source.dtype)
    if element.kind not in "biuf":
        raise UsageError(f"{path}: cannot mesh samples of type {element}; expected numbers")
    nz = source.shape[0]
    samples = np.empty(source.shape, dtype=_samples_dtype(element))
    slice_bytes = max(1, element.itemsize * int(np.prod(source.shape[1:], dtype=np.int64)))
    step = max(1, SLAB_BYTES // slice_bytes)
    with Progress(f"reading {Path(path).name}", unit="slice") as progress:
        for start in range(0, nz, step):
            samples[start : start + step] = source[start : start + step]
            progress(min(start + step, nz), nz)
    return samples


def _read_npy(path):
    return _as_volume(np.load(path, mmap_mode="r", allow_pickle=False), path)


def _read_npz(path, key):
    with np.load(path, allow_pickle=False) as archive:
        keys = list(archive.keys())
        if key is None:
            if len(keys) != 1:
                raise UsageError(
                    f"{path}: holds {len(keys)} arrays ({', '.join(keys) or 'none'}); choose one with --key"
                )
            key = keys[0]
        elif key not in keys:
            raise UsageError(f"{path}: no array named {key!r}; it holds {', '.join(keys) or 'none'}")
        with Spinner(f"reading {path.name}"):
            array = archive[key]
    return _as_volume(array, path)


def _read_nifti(path):
    import nibabel

    # keep_file_open: a compressed file is then decompressed once, not once per slab.
    image = nibabel.load(path, keep_file_open=True)
    if len(image.shape) != 3:
        raise UsageError(f"{path}: the volume must be 3-D, got shape {tuple(image.shape)}")
    # NIfTI stores voxels (i, j, k) with i fastest and maps them to world
    # coordinates with its affine; (i, j, k) are our (x, y, z), so the array
    # is read with its axes reversed.
    source = _ReversedAxes(image.dataobj, image.get_data_dtype())
    return Volume(_as_volume(source, path), np.asarray(image.affine, dtype=np.float64))


class _ReversedAxes:
    """An array-like (i, j, k) source seen as (k, j, i), sliced along k."""

    def __init__(self, source, dtype):
        self._source = source
        self.shape = tuple(reversed(source.shape))
        self.dtype = np.float64 if _scaled(source) else dtype

    def __getitem__(self, z_slice):
        return np.asarray(self._source[:, :, z_slice]).transpose(2, 1, 0)


def _scaled(dataobj):
    slope, inter = getattr(dataobj, "slope", 1.0), getattr(dataobj, "inter", 0.0)
    return slope != 1.0 or inter != 0.0


def _read_tiff(path):
    import tifffile

    with tifffile.TiffFile(path) as tiff:
        series = tiff.series[0]
        if len(series.shape) != 3:
            raise UsageError(f"{path}: the volume must be 3-D (a stack of 2-D pages), got shape {tuple(series.shape)}")
        pages = series.pages
        if len(pages) != series.shape[0]:
            with Spinner(f"reading {path.name}"):
                return _as_volume(series.asarray(), path)
        return _as_volume(_TiffPages(pages, series.shape, series.dtype), path)


class _TiffPages:
    """The pages of a TIFF series as an array-like (z, y, x) source."""

    def __init__(self, pages, shape, dtype):
        self._pages, self.shape, self.dtype = pages, shape, dtype

    def __getitem__(self, z_slice):
        return np.stack([self._pages[z].asarray() for z in range(*z_slice.indices(self.shape[0]))])


def _read_raw(path, shape, dtype):
    if shape is None or dtype is None:
        raise UsageError(f"{path}: a raw volume needs both --shape NZ NY NX and --dtype")
    if min(shape) < 1:
        raise UsageError(f"--shape must be positive, got {' '.join(map(str, shape))}")
    try:
        element = np.dtype(dtype)
    except TypeError:
        raise UsageError(f"--dtype: {dtype!r} is not a numpy element type") from None
    expected = element.itemsize * int(np.prod(shape, dtype=np.int64))
    size = path.stat().st_size
    if size != expected:
        raise UsageError(
            f"{path}: holds {size} bytes, but --shape {' '.join(map(str, shape))} of {element} needs {expected}"
        )
    return _as_volume(np.memmap(path, dtype=element, mode="r", shape=tuple(shape)), path)
