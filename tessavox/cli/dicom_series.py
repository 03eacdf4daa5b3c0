"""The slices of a DICOM series checked for one geometry before they are
stacked: ITK stacks them at one uniform spacing whatever their positions, so
a missing, repeated or unevenly placed slice would move surfaces silently.

Each slice's header is read on its own (ImagePositionPatient 0020|0032,
ImageOrientationPatient 0020|0037, its rows and columns). The slices must
share an orientation and a size, lie along the normal of that orientation
(row direction x column direction), and follow one another at one spacing:
every gap within SPACING_TOLERANCE of the median gap, and every position
within that distance of the line through the first along the normal.
"""

from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .errors import UsageError

# Of the median spacing between slices: how far a gap or a slice's position
# may stray from where one uniform spacing puts it.
SPACING_TOLERANCE = 0.01
# How far the direction cosines of two slices may differ.
ORIENTATION_TOLERANCE = 1e-4
POSITION_TAG, ORIENTATION_TAG = "0020|0032", "0020|0037"


@dataclass
class _Slice:
    name: str
    position: np.ndarray  # ImagePositionPatient, mm
    orientation: np.ndarray  # ImageOrientationPatient: the row then the column direction
    size: tuple  # (columns, rows)


def check_series(sitk, folder: Path, files: list[str]) -> None:
    """Refuses the series ``files`` of ``folder`` unless its slices make one
    volume at one spacing, naming the slice and what is wrong with it."""
    slices = [_read_slice(sitk, folder, name) for name in files]
    first = slices[0]
    for piece in slices[1:]:
        if np.abs(piece.orientation - first.orientation).max() > ORIENTATION_TOLERANCE:
            raise UsageError(
                f"{folder}: slice {piece.name}: orientation (0020|0037) {_numbers(piece.orientation)} differs from "
                f"{_numbers(first.orientation)} of slice {first.name}"
            )
        if piece.size != first.size:
            raise UsageError(
                f"{folder}: slice {piece.name}: {piece.size[0]} x {piece.size[1]} pixels where slice {first.name} "
                f"has {first.size[0]} x {first.size[1]}"
            )
    if len(slices) < 2:
        return
    normal = np.cross(first.orientation[:3], first.orientation[3:])
    slices.sort(key=lambda piece: piece.position @ normal)
    heights = np.array([piece.position @ normal for piece in slices])
    gaps = np.diff(heights)
    spacing = float(np.median(gaps))
    tolerance = SPACING_TOLERANCE * spacing
    for piece in slices:
        offset = piece.position - slices[0].position
        off_line = float(np.linalg.norm(offset - (offset @ normal) * normal))
        if off_line > tolerance:
            raise UsageError(
                f"{folder}: slice {piece.name}: its position (0020|0032) {_numbers(piece.position)} lies "
                f"{off_line:g} mm beside the line of the others along the normal of their orientation"
            )
    for below, above, gap in zip(slices, slices[1:], gaps, strict=False):
        if gap <= tolerance:
            raise UsageError(
                f"{folder}: slices {below.name} and {above.name} are at the same position (0020|0032) "
                f"{_numbers(above.position)}: a slice given twice"
            )
        if abs(gap - spacing) > tolerance:
            missing = round(gap / spacing) - 1
            what = f"{missing} slice{'s' * (missing > 1)} missing" if missing >= 1 else "unevenly spaced"
            raise UsageError(
                f"{folder}: slices {below.name} and {above.name} are {gap:g} mm apart where the series' median "
                f"spacing is {spacing:g} mm: {what}{_left_out(folder, files)}"
            )


def _read_slice(sitk, folder, name):
    reader = sitk.ImageFileReader()
    reader.SetFileName(name)
    try:
        reader.ReadImageInformation()
    except RuntimeError:
        raise UsageError(f"{folder}: slice {Path(name).name}: cannot read its header") from None
    return _Slice(
        Path(name).name,
        _tag_numbers(folder, reader, name, POSITION_TAG, "ImagePositionPatient", 3),
        _tag_numbers(folder, reader, name, ORIENTATION_TAG, "ImageOrientationPatient", 6),
        tuple(reader.GetSize()[:2]),
    )


def _tag_numbers(folder, reader, name, tag, tag_name, count):
    text = reader.GetMetaData(tag) if reader.HasMetaDataKey(tag) else ""
    try:
        numbers = np.array([float(value) for value in text.split("\\")])
    except ValueError:
        numbers = np.array([])
    if numbers.shape != (count,) or not np.isfinite(numbers).all():
        raise UsageError(
            f"{folder}: slice {Path(name).name}: {tag_name} ({tag}) {text.strip()!r} is not {count} finite numbers"
        )
    return numbers


def _left_out(folder, files):
    """The folder's files that are not slices of the series (a damaged slice
    is left out of it), as a clause, or nothing."""
    listed = {Path(name).name for name in files}
    others = sorted(entry.name for entry in folder.iterdir() if entry.is_file() and entry.name not in listed)
    if not others:
        return ""
    shown = ", ".join(others[:3]) + (f" and {len(others) - 3} more" if len(others) > 3 else "")
    return f" ({shown} in the folder: not read as a slice of the series)"


def _numbers(values):
    return "\\".join(f"{value:g}" for value in values)
