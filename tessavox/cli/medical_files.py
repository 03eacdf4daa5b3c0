"""Medical volumes read through SimpleITK: MetaImage (.mha, .mhd), NRRD
(.nrrd, .nhdr) and DICOM series (a folder of slices, put in order by their
positions), placed in the world by their headers.

ITK's world is LPS (x towards the patient's left, y towards the back); the
placement is given in RAS, as NIfTI's is, so that a scan meshes to the same
place from any of its formats.
"""

from pathlib import Path

import numpy as np

from .dicom_series import check_series
from .errors import UsageError
from .itk_headers import read_header, read_image
from .volume import Volume, affine_fault, check_volume, copy_samples

LPS_TO_RAS = np.diag([-1.0, -1.0, 1.0, 1.0])


def _simpleitk():
    import SimpleITK as sitk

    # What ITK finds wrong in a file goes to standard error unless silenced:
    # the error raised says it in one line.
    sitk.ProcessObject.SetGlobalWarningDisplay(False)
    return sitk


def _numpy_dtypes(sitk):
    return {
        sitk.sitkUInt8: np.uint8,
        sitk.sitkInt8: np.int8,
        sitk.sitkUInt16: np.uint16,
        sitk.sitkInt16: np.int16,
        sitk.sitkUInt32: np.uint32,
        sitk.sitkInt32: np.int32,
        sitk.sitkUInt64: np.uint64,
        sitk.sitkInt64: np.int64,
        sitk.sitkFloat32: np.float32,
        sitk.sitkFloat64: np.float64,
    }


def _innermost_cause(error):
    """The last line of an ITK error: its first line only says where in ITK's
    sources it was raised, the lines after it go from the outermost call to
    the innermost cause, which says what is wrong with the file."""
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    return lines[-1] if lines else type(error).__name__


def _declared(sitk, path, reader, slices=None):
    """(shape (z, y, x), dtype) from a file's header, refused unless a 3-D
    volume of numbers (a series of 2-D slices counts ``slices`` along z)."""
    size = tuple(reader.GetSize())
    if slices is not None:
        size = size[:2] + (slices,) if len(size) == 2 or size[2:] == (1,) else size + (slices,)
    if len(size) > 3 and set(size[3:]) == {1}:
        size = size[:3]
    if len(size) != 3:
        raise UsageError(f"{path}: the volume must be 3-D, got {len(size)} axes of sizes {size}")
    if reader.GetNumberOfComponents() != 1:
        raise UsageError(f"{path}: holds {reader.GetNumberOfComponents()} channels per sample; a volume has one")
    if reader.GetPixelID() not in _numpy_dtypes(sitk):
        raise UsageError(f"{path}: cannot mesh samples of type {sitk.GetPixelIDValueAsString(reader.GetPixelID())}")
    return tuple(reversed(size)), np.dtype(_numpy_dtypes(sitk)[reader.GetPixelID()])


def _volume(sitk, path, image):
    samples = copy_samples(sitk.GetArrayViewFromImage(image).reshape(tuple(reversed(image.GetSize()[:3]))), path)
    dimension = image.GetDimension()
    direction = np.asarray(image.GetDirection(), dtype=np.float64).reshape(dimension, dimension)[:3, :3]
    lps = np.eye(4)
    lps[:3, :3] = direction * np.asarray(image.GetSpacing()[:3], dtype=np.float64)
    lps[:3, 3] = image.GetOrigin()[:3]
    affine = LPS_TO_RAS @ lps
    return Volume(samples, affine, affine_fault(affine, "spacing, origin or direction", "spacing or direction"))


def read_itk_file(path: Path, max_memory: int | None, key: str | None) -> Volume:
    """A MetaImage or NRRD volume, checked from its header before it is read
    (``key``, for archives, is not used)."""
    sitk = _simpleitk()
    header = read_header(path)

    reader = sitk.ImageFileReader()
    reader.SetImageIO(header.image_io)
    reader.SetFileName(str(path))
    try:
        reader.ReadImageInformation()
        shape, dtype = _declared(sitk, path, reader)
        # ITK holds its own image of the samples while they are copied out of it.
        check_volume(path, shape, dtype, max_memory, inflated=True)
        image = read_image(sitk, reader, header, shape, dtype, max_memory)
    except RuntimeError as error:
        raise UsageError(f"{path}: cannot read it ({_innermost_cause(error)})") from None
    return _volume(sitk, path, image)


def read_folder(path: Path, max_memory: int | None) -> Volume:
    """The one DICOM series in a folder, its slices ordered by position."""
    if path.suffix.lower() == ".zarr" or any((path / name).exists() for name in (".zarray", ".zgroup", "zarr.json")):
        raise UsageError(f"{path}: a Zarr store is read block by block, as the input of tessavox mesh only")
    sitk = _simpleitk()

    series = sitk.ImageSeriesReader.GetGDCMSeriesIDs(str(path))
    if not series:
        raise UsageError(f"{path}: a folder without a DICOM series; name a volume file or a folder of DICOM slices")
    if len(series) > 1:
        raise UsageError(f"{path}: holds {len(series)} DICOM series ({', '.join(series)}); give a folder with one")
    files = sitk.ImageSeriesReader.GetGDCMSeriesFileNames(str(path), series[0])
    check_series(sitk, path, list(files))
    try:
        first = sitk.ImageFileReader()
        first.SetFileName(files[0])
        first.ReadImageInformation()
        shape, dtype = _declared(sitk, path, first, slices=len(files))
        # ITK holds its own image of the samples while they are copied out of it.
        check_volume(path, shape, dtype, max_memory, inflated=True)
        reader = sitk.ImageSeriesReader()
        reader.SetFileNames(files)
        image = reader.Execute()
    except RuntimeError as error:
        raise UsageError(f"{path}: cannot read it as a DICOM series ({_innermost_cause(error)})") from None
    return _volume(sitk, path, image)
