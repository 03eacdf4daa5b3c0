"""The readers of numpy arrays (.npy, .npz), NIfTI, TIFF stacks and raw
files, each returning a ``Volume`` with (z, y, x) axes: the samples, and
where they lie in the world when the file says so (NIfTI headers do; other
formats leave it to ``--spacing`` and ``--origin``).

Every reader but the raw one is called (path, max_memory, key), as the table
of input formats calls it; ``key`` chooses the array of a .npz archive.
"""

import contextlib
import logging
import tokenize
import zipfile

import numpy as np

from .errors import UsageError
from .progress import Spinner
from .volume import Volume, affine_fault, check_volume, copy_samples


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


def read_npy(path, max_memory, key):
    with open(path, "rb") as file:
        shape, dtype = _npy_header(file, path)
    check_volume(path, shape, dtype, max_memory)
    return Volume(copy_samples(np.load(path, mmap_mode="r", allow_pickle=False), path))


def read_npz(path, max_memory, key):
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
        check_volume(path, shape, dtype, max_memory, inflated=True)
        with Spinner(f"reading {path.name}"), archive.open(members[key]) as member:
            array = np.lib.format.read_array(member, allow_pickle=False)
    return Volume(copy_samples(array, path))


def read_nifti(path, max_memory, key):
    return _read_nibabel_image(path, max_memory, "a NIfTI file", _nifti_placement_fault)


def read_mgh_or_minc(path, max_memory, key):
    """FreeSurfer's MGH (.mgh, .mgz) and MINC (.mnc) volumes, placed by the
    affine nibabel reads from their headers, as NIfTI volumes are."""
    return _read_nibabel_image(path, max_memory, "an MGH or MINC file", _affine_placement_fault)


def _affine_placement_fault(header, affine):
    return affine_fault(affine, "affine")


def _read_nibabel_image(path, max_memory, what, placement_fault):
    import nibabel
    from nibabel.filebasedimages import ImageFileError
    from nibabel.spatialimages import HeaderDataError

    try:
        with _silenced("nibabel.global"):
            # keep_file_open: a compressed file is then decompressed once, not once per slab.
            image = nibabel.load(path, keep_file_open=True)
    except (ImageFileError, HeaderDataError) as error:
        raise UsageError(f"{path}: not {what} nibabel can read ({error})") from None
    except ImportError as error:
        # MINC 2 files are HDF5, which nibabel reads through h5py.
        raise UsageError(f"{path}: reading it needs the package {error.name}: pip install {error.name}") from None
    # A volume with trailing axes of one sample, (X, Y, Z, 1), is a 3-D volume.
    if len(image.shape) < 3 or set(image.shape[3:]) - {1}:
        raise UsageError(f"{path}: the volume must be 3-D, got shape {tuple(image.shape)}")
    # nibabel's images store voxels (i, j, k) with i fastest and map them to
    # world coordinates (RAS) with their affine; (i, j, k) are our (x, y, z),
    # so the array is read with its axes reversed.
    source = _ReversedAxes(image.dataobj, image.get_data_dtype(), len(image.shape))
    check_volume(path, source.shape, source.dtype, max_memory)
    affine = np.asarray(image.affine, dtype=np.float64)
    return Volume(copy_samples(source, path), affine, placement_fault(image.header, affine))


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


def _nifti_placement_fault(header, affine):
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
    return affine_fault(affine, fields)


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


def read_tiff(path, max_memory, key):
    import tifffile

    with _silenced("tifffile"):
        try:
            tiff = tifffile.TiffFile(path)
        except tifffile.TiffFileError as error:
            raise UsageError(f"{path}: not a TIFF file ({error})") from None
        with tiff:
            return Volume(_read_tiff_pages(path, tiff, max_memory))


def _read_tiff_pages(path, tiff, max_memory):
    _check_pages_alike(path, tiff.pages)
    series = tiff.series[0]
    if len(series.shape) != 3:
        raise UsageError(f"{path}: the volume must be 3-D (a stack of 2-D pages), got shape {tuple(series.shape)}")
    if series.shape[0] != len(tiff.pages):
        raise UsageError(f"{path}: its first series holds {series.shape[0]} of its {len(tiff.pages)} pages")
    pages = series.pages
    whole = len(pages) != series.shape[0]
    check_volume(path, series.shape, series.dtype, max_memory, inflated=whole)
    if whole:
        with Spinner(f"reading {path.name}"):
            return copy_samples(series.asarray(), path)
    return copy_samples(_TiffPages(pages, series.shape, series.dtype), path)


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


def read_raw(path, shape, dtype, max_memory):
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
    check_volume(path, shape, element, max_memory)
    return Volume(copy_samples(np.memmap(path, dtype=element, mode="r", shape=tuple(shape)), path))
