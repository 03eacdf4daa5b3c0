"""The input formats of ``tessavox mesh``, in one table that the readers'
dispatch, the parser's help and the refusal of an unknown format read.

The table names each reader by module and function, imported when a file of
its format is read: the parser's help then loads neither numpy nor torch.
"""

import importlib
import zipfile
import zlib
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

from .errors import UsageError

if TYPE_CHECKING:
    from .volume import Volume


@dataclass(frozen=True)
class InputFormat:
    """A format told by the file name's suffix."""

    name: str  # as a refusal names it: "cannot read it as NIfTI"
    suffixes: tuple[str, ...]
    # "module.function" in tessavox.cli, called (path, max_memory, key) and returning a Volume.
    reader: str
    # The parser's help on it; {suffixes} stands for the suffixes joined by "/".
    help: str

    def read(self, path: Path, max_memory: int | None, key: str | None) -> "Volume":
        module, function = self.reader.rsplit(".", 1)
        return getattr(importlib.import_module(f".{module}", __package__), function)(path, max_memory, key)


INPUT_FORMATS = (
    InputFormat("a .npy array", (".npy",), "volume_files.read_npy", "{suffixes}"),
    InputFormat("a .npz archive", (".npz",), "volume_files.read_npz", "{suffixes} (--key)"),
    InputFormat(
        "NIfTI", (".nii", ".nii.gz"), "volume_files.read_nifti", "NIfTI {suffixes} (spacing and origin from the header)"
    ),
    InputFormat(
        "MGH or MINC",
        (".mgh", ".mgz", ".mnc"),
        "volume_files.read_mgh_or_minc",
        "FreeSurfer MGH and MINC {suffixes} (placed as NIfTI)",
    ),
    InputFormat("TIFF", (".tif", ".tiff"), "volume_files.read_tiff", "TIFF stacks {suffixes} (pages along z)"),
    InputFormat("MetaImage", (".mha", ".mhd"), "medical_files.read_itk_file", "MetaImage {suffixes}"),
    InputFormat("NRRD", (".nrrd", ".nhdr"), "medical_files.read_itk_file", "NRRD {suffixes}"),
)

# Files of no suffix in the table, read with --shape and --dtype.
RAW_FORMAT_NAME = "a raw volume"


def formats_help() -> str:
    """The formats of the table as the parser's help lists them."""
    return ", ".join(entry.help.format(suffixes="/".join(entry.suffixes)) for entry in INPUT_FORMATS)


def format_of(name: str) -> InputFormat | None:
    """The format a file name's suffix tells (any case), None for none."""
    name = name.lower()
    return next((entry for entry in INPUT_FORMATS if name.endswith(entry.suffixes)), None)


def read_volume(
    path: str | Path,
    key: str | None = None,
    shape: Sequence[int] | None = None,
    dtype: str | None = None,
    max_memory: int | None = None,
) -> "Volume":
    """The volume in a file, its format chosen by the file name's suffix.

    Args:
        path: a file of a format in ``INPUT_FORMATS``, a folder of DICOM
            slices, or a raw file.
        key: the array to read from a .npz file that holds several.
        shape: (nz, ny, nx) of a raw file.
        dtype: the element type of a raw file, as numpy names it.
        max_memory: the most bytes reading may take, checked against the
            size the file declares before anything is read or inflated;
            None for no limit.

    Returns:
        A ``Volume``: the samples, and the index-to-world affine when the
        file gives one.

    Raises:
        UsageError: when the file is missing, unreadable, damaged, too large
            for ``max_memory`` or not a 3-D volume of numbers.
    """
    path = Path(path)
    if not path.is_file() and not path.is_dir():
        raise UsageError(f"{path}: no such file" if not path.exists() else f"{path}: not a file")
    named = format_of(path.name)
    format_name = named.name if named else RAW_FORMAT_NAME
    try:
        if path.is_dir():
            from .medical_files import read_folder

            return read_folder(path, max_memory)
        if named is not None:
            return named.read(path, max_memory, key)
        if shape is not None or dtype is not None:
            from .volume_files import read_raw

            return read_raw(path, shape, dtype, max_memory)
        raise UsageError(f"{path}: unknown format; {_known_inputs()}")
    except ModuleNotFoundError as error:
        raise UsageError(
            f"{path}: reading {format_name} needs the package {error.name}: pip install {error.name}"
        ) from None
    except PermissionError as error:
        raise UsageError(f"{path}: cannot read it ({error.strerror})") from None
    # zlib.error: damaged deflate data, in a .npz, a .nii.gz or a TIFF's pages.
    except (ValueError, OSError, EOFError, zipfile.BadZipFile, zlib.error) as error:
        raise UsageError(f"{path}: cannot read it as {format_name} ({error})") from None


def _known_inputs():
    suffixes = [suffix for entry in INPUT_FORMATS for suffix in entry.suffixes]
    return (
        f"name a {', '.join(suffixes[:-1])} or {suffixes[-1]} file or a folder of DICOM slices, "
        "or give --shape and --dtype for a raw file"
    )
