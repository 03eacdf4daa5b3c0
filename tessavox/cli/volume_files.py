"""Reading volumes from files as arrays with (z, y, x) axes, in the dtype the
library meshes them in: float64 for float64 and 32/64-bit integer samples,
float32 for the others.

Each reader returns a ``Volume``: the samples, and where they lie in the
world when the file says so (NIfTI headers do; other formats leave it to
``--spacing`` and ``--origin``).
"""

import contextlib
import logging
import os
import tokenize
import zipfile
import zlib
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import torch

from .._arguments import compute_dtype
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
    # Why the file's index-to-world affine cannot place the samples, if it cannot.
    placement_fault: str | None = None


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


def read_volume(
    path: str | Path,
    key: str | None = None,
    shape: Sequence[int] | None = None,
    dtype: str | None = None,
    max_memory: int | None = None,
) -> Volume:
    """The volume in a file, its format chosen by the file name's extension.

    Args:
        path: a .npy, .npz, .nii, .nii.gz, .tif, .tiff, .mha, .mhd, .nrrd or
            .nhdr file, a folder of DICOM slices, or a raw file.
        key: the array to read from a .npz file that holds several.
        shape: (nz, ny, nx) of a raw file.
        dtype: the element type of a raw file, as numpy names it.
        max_memory: the most bytes reading may take, checked against the
            size the file declares before anything is read or inflated;
            None for no limit.

    Returns:
        The samples, and the index-to-world affine when the file gives one.

    Raises:
        UsageError: when the file is missing, unreadable, damaged, too large
            for ``max_memory`` or not a 3-D volume of numbers.
    """
    path = Path(path)
    if not path.is_file() and not path.is_dir():
        raise UsageError(f"{path}: no such file" if not path.exists() else f"{path}: not a file")
    name = path.name.lower()
    from .medical_files import ITK_SUFFIXES, read_folder, read_itk_file

    try:
        if path.is_dir():
            volume = read_folder(path, max_memory)
        elif name.endswith(".npy"):
            volume = Volume(_read_npy(path, max_memory))
        elif name.endswith(".npz"):
            volume = Volume(_read_npz(path, key, max_memory))
        elif name.endswith((".nii", ".nii.gz")):
            volume = _read_nifti(path, max_memory)
        elif name.endswith((".tif", ".tiff")):
            volume = Volume(_read_tiff(path, max_memory))
        elif name.endswith(ITK_SUFFIXES):
            volume = read_itk_file(path, max_memory)
        elif shape is not None or dtype is not None:
            volume = Volume(_read_raw(path, shape, dtype, max_memory))
        else:
            raise UsageError(
                f"{path}: unknown format; name a .npy, .npz, .nii, .nii.gz, .tif, .tiff, .mha, .mhd, .nrrd "
                "or .nhdr file or a folder of DICOM slices, or give --shape and --dtype for a raw file"
            )
    except ModuleNotFoundError as error:
        raise UsageError(
            f"{path}: reading {_format_name(name)} needs the package {error.name}: pip install {error.name}"
        ) from None
    except PermissionError as error:
        raise UsageError(f"{path}: cannot read it ({error.strerror})") from None
    # zlib.error: damaged deflate data, in a .npz, a .nii.gz or a TIFF's pages.
    except (ValueError, OSError, EOFError, zipfile.BadZipFile, zlib.error) as error:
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
        (".mha", "MetaImage"),
        (".mhd", "MetaImage"),
        (".nrrd", "NRRD"),
        (".nhdr", "NRRD"),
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


def _check_volume(path, shape, dtype, max_memory, inflated=False):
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
    count = int(np.prod(shape, dtype=object))
    needed = count * (_samples_dtype(element).itemsize + (element.itemsize if inflated else 0))
    check_memory(needed, max_memory, f"{path}: {' x '.join(map(str, shape))} samples of {element}")


def _as_volume(source, path):
    """``source`` (an array or array-like with (z, y, x) axes, checked by
    ``_check_volume``) copied into a new array of the dtype the library
    computes it in, one slab of z at a time."""
    element = np.dtype(source.dtype)
    nz = source.shape[0]
    samples = np.empty(source.shape, dtype=_samples_dtype(element))
    slice_bytes = max(1, element.itemsize * int(np.prod(source.shape[1:], dtype=np.int64)))
    step = max(1, SLAB_BYTES // slice_bytes)
    with Progress(f"reading {Path(path).name}", unit="slice") as progress:
        for start in range(0, nz, step):
            samples[start : start + step] = source[start : start + step]
            progress(min(start + step, nz), nz)
    return samples


def _npy_header(file, where):
    """(shape, dtype) from the header of a .npy array, without its data."""
    try:
        version = np.lib.format.read_magic(file)
        read_header = {(1, 0): np.lib.format.read_array_header_1_0, (2, 0): np.lib.format.read_array_header_2_0}
        if version not in read_header:
            raise ValueError(f"unsupported .npy version {version[0]}.{version[1]}")
        shape, _, dtype = read_header[version](file)
    except (ValueError, SyntaxError, tokenize.TokenError) as error:
        raise UsageError(f"{where}: not a numpy array ({error})") from None
    if dtype.hasobject:
        raise UsageError(f"{where}: holds Python objects, not numbers; tessavox does not load them")
    return shape, dtype


def _read_npy(path, max_memory):
    with open(path, "rb") as file:
        shape, dtype = _npy_header(file, path)
    _check_volume(path, shape, dtype, max_memory)
    return _as_volume(np.load(path, mmap_mode="r", allow_pickle=False), path)


def _read_npz(path, key, max_memory):
    with zipfile.ZipFile(path) as archive:
        # As numpy names them: the member's name without ".npy".
        members = {name.removesuffix(".npy"): name for name in archive.namelist()}
        if key is None:
            if len(members) != 1:
                raise UsageError(
                    f"{path}: holds {len(members)} arrays ({', '.join(members) or 'none'}); choose one with --key"
                )
            (key,) = members
        elif key not in members:
            raise UsageError(f"{path}: no array named {key!r}; it holds {', '.join(members) or 'none'}")
        with archive.open(members[key]) as member:
            shape, dtype = _npy_header(member, f"{path}, {members[key]}")
        _check_volume(path, shape, dtype, max_memory, inflated=True)
        with Spinner(f"reading {path.name}"), archive.open(members[key]) as member:
            array = np.lib.format.read_array(member, allow_pickle=False)
    return _as_volume(array, path)


def _read_nifti(path, max_memory):
    import nibabel
    from nibabel.filebasedimages import ImageFileError
    from nibabel.spatialimages import HeaderDataError

    try:
        with _silenced("nibabel.global"):
            # keep_file_open: a compressed file is then decompressed once, not once per slab.
            image = nibabel.load(path, keep_file_open=True)
    except (ImageFileError, HeaderDataError) as error:
        raise UsageError(f"{path}: not a NIfTI file nibabel can read ({error})") from None
    # A volume with trailing axes of one sample, (X, Y, Z, 1), is a 3-D volume.
    if len(image.shape) < 3 or set(image.shape[3:]) - {1}:
        raise UsageError(f"{path}: the volume must be 3-D, got shape {tuple(image.shape)}")
    # NIfTI stores voxels (i, j, k) with i fastest and maps them to world
    # coordinates with its affine; (i, j, k) are our (x, y, z), so the array
    # is read with its axes reversed.
    source = _ReversedAxes(image.dataobj, image.get_data_dtype(), len(image.shape))
    _check_volume(path, source.shape, source.dtype, max_memory)
    affine = np.asarray(image.affine, dtype=np.float64)
    return Volume(_as_volume(source, path), affine, _placement_fault(image.header, affine))


@contextlib.contextmanager
def _silenced(logger_name):
    """Keeps a reader's log of what it finds wrong in a file off standard
    error: the error it raises says it in one line."""
    log = logging.getLogger(logger_name)
    log.disabled = True
    try:
        yield
    finally:
        log.disabled = False


def _placement_fault(header, affine):
    """Why ``affine``, from a NIfTI ``header``, cannot place samples in the
    world (not finite, or singular), naming the header fields it came from;
    None when it can."""
    zooms = np.asarray(header["pixdim"][1:4], dtype=np.float64)
    if header["sform_code"] > 0:
        fields = "sform (srow_x, srow_y, srow_z)"
    elif not (np.isfinite(zooms).all() and (zooms != 0).all()):
        fields = f"pixdim ({', '.join(f'{value:g}' for value in zooms)})"
    elif header["qform_code"] > 0:
        fields = "qform (quatern_b, quatern_c, quatern_d, qoffset_x, qoffset_y, qoffset_z)"
    else:
        fields = "pixdim"
    if not np.isfinite(affine).all():
        return f"the header's {fields} holds NaN or infinity"
    if np.linalg.det(affine[:3, :3]) == 0:
        return f"the header's {fields} is singular: it maps the volume onto a plane or a line"
    return None


class _ReversedAxes:
    """An array-like (i, j, k, ...) source seen as (k, j, i), sliced along k;
    axes past the third hold one sample."""

    def __init__(self, source, dtype, ndim):
        self._source = source
        self._rest = (0,) * (ndim - 3)
        self.shape = tuple(reversed(source.shape[:3]))
        self.dtype = np.float64 if _scaled(source) else dtype

    def __getitem__(self, z_slice):
        return np.asarray(self._source[(slice(None), slice(None), z_slice, *self._rest)]).transpose(2, 1, 0)


def _scaled(dataobj):
    slope, inter = getattr(dataobj, "slope", 1.0), getattr(dataobj, "inter", 0.0)
    return slope != 1.0 or inter != 0.0


def _read_tiff(path, max_memory):
    import tifffile

    with _silenced("tifffile"):
        try:
            tiff = tifffile.TiffFile(path)
        except tifffile.TiffFileError as error:
            raise UsageError(f"{path}: not a TIFF file ({error})") from None
        with tiff:
            return _read_tiff_pages(path, tiff, max_memory)


def _read_tiff_pages(path, tiff, max_memory):
    _check_pages_alike(path, tiff.pages)
    series = tiff.series[0]
    if len(series.shape) != 3:
        raise UsageError(f"{path}: the volume must be 3-D (a stack of 2-D pages), got shape {tuple(series.shape)}")
    if series.shape[0] != len(tiff.pages):
        raise UsageError(f"{path}: its first series holds {series.shape[0]} of its {len(tiff.pages)} pages")
    pages = series.pages
    whole = len(pages) != series.shape[0]
    _check_volume(path, series.shape, series.dtype, max_memory, inflated=whole)
    if whole:
        with Spinner(f"reading {path.name}"):
            return _as_volume(series.asarray(), path)
    return _as_volume(_TiffPages(pages, series.shape, series.dtype), path)


def _check_pages_alike(path, pages):
    """Refuses a TIFF whose pages differ in shape or element type, naming
    the pages of each kind (numbered from 1)."""
    kinds = [(tuple(page.shape), np.dtype(page.dtype)) for page in pages]
    if len(set(kinds)) < 2:
        return
    runs = []  # [first page, last page, kind]
    for number, kind in enumerate(kinds, start=1):
        if runs and runs[-1][2] == kind:
            runs[-1][1] = number
        else:
            runs.append([number, number, kind])
    described = "; ".join(
        f"{f'pages {first}-{last}' if last > first else f'page {first}'}: {' x '.join(map(str, shape))} {dtype}"
        for first, last, (shape, dtype) in runs
    )
    raise UsageError(
        f"{path}: its {len(kinds)} pages differ in shape or type ({described}); a volume needs alike pages"
    )


class _TiffPages:
    """The pages of a TIFF series as an array-like (z, y, x) source."""

    def __init__(self, pages, shape, dtype):
        self._pages, self.shape, self.dtype = pages, shape, dtype

    def __getitem__(self, z_slice):
        return np.stack([self._pages[z].asarray() for z in range(*z_slice.indices(self.shape[0]))])


def _read_raw(path, shape, dtype, max_memory):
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
    _check_volume(path, shape, element, max_memory)
    return _as_volume(np.memmap(path, dtype=element, mode="r", shape=tuple(shape)), path)
