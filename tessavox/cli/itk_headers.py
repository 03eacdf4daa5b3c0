"""MetaImage and NRRD headers read and vetted before SimpleITK opens anything.

A header can name the files its samples are in (NRRD's ``data file``,
MetaImage's ``ElementDataFile``: one name, a ``LIST`` of names, or a printf
pattern such as ``slice%03d.raw 1 10 1``). Those are followed only to regular
files inside the header's own folder, by relative names that do not leave it;
patterns are expanded and vetted here, and only the plain ``%d`` forms ITK
formats safely are let through. The samples' bytes are then checked against
what the header declares: enough raw bytes, compressed streams that are whole
and inflate to the declared size. NRRD text samples (``encoding: ascii``) are
read here with numpy, as ITK's text reader overruns its buffer on long words.
"""

import os
import re
import stat
import zlib
from dataclasses import dataclass
from pathlib import Path, PurePosixPath

import numpy as np

from .errors import UsageError
from .volume import check_memory

# Longer headers are refused; a LIST of ten thousand slice names fits.
HEADER_LIMIT = 8 << 20
# ITK formats expanded names into fixed buffers of this size.
NAME_LIMIT = 255
# Compressed data is read in pieces of this size (which inflate to 66 MiB at most) and only counted.
INFLATE_INPUT = 64 << 10
# One integer conversion with an optional zero flag and width, as in slice%03d.raw.
PATTERN_CONVERSION = re.compile(r"%0?[1-9]?[0-9]?d")
# Reading text samples holds each number as a Python bytes object until it is converted.
TEXT_BYTES_PER_SAMPLE = 64
NRRD_TEXT_ENCODINGS = ("ascii", "text", "txt")
NRRD_GZIP_ENCODINGS = ("gzip", "gz")
NRRD_ENCODINGS = ("raw", "hex", *NRRD_TEXT_ENCODINGS, *NRRD_GZIP_ENCODINGS)


@dataclass
class Header:
    """What a MetaImage or NRRD header says about where its samples are."""

    path: Path
    image_io: str  # the SimpleITK reader of the format: MetaImageIO or NrrdImageIO
    fields: dict[str, str]  # values by field name, lower case without spaces
    data_field: str  # the field naming the data files, as the format spells it
    data_files: list[Path]  # the samples' files, the header's own file for attached samples
    data_offset: int  # where the samples start in the header's own file


def read_header(path: Path) -> Header:
    """The header of ``path``, refused unless every data file it names is a
    regular file inside its folder, named relative to it."""
    with open(path, "rb") as file:
        if file.read(4) == b"NRRD":
            file.seek(0)
            return _nrrd_header(path, file)
        file.seek(0)
        return _metaimage_header(path, file)


def _header_lines(path, file):
    """The lines of a header, as text, until the end of the file or of
    HEADER_LIMIT bytes; the position after each line is ``file.tell()``."""
    while True:
        line = file.readline(HEADER_LIMIT + 1)
        if not line:
            return
        if file.tell() > HEADER_LIMIT:
            raise UsageError(f"{path}: its header runs past {HEADER_LIMIT >> 20} MiB without ending")
        yield line.decode("latin-1").rstrip("\r\n")


def _nrrd_header(path, file):
    fields, data_field, listed = {}, None, []
    lines = _header_lines(path, file)
    next(lines)  # the magic NRRD000N
    for line in lines:
        if data_field is not None and fields["datafile"].split()[:1] == ["LIST"]:
            listed.append(line)  # every line after "data file: LIST" names a file
            continue
        if not line:
            break
        if line.startswith("#") or ":=" in line:
            continue  # comments and key/value pairs name no files
        name, _, value = line.partition(":")
        key = name.replace(" ", "").lower()
        fields[key] = value.strip()
        if key == "datafile":
            data_field = name
    offset = file.tell()
    if data_field is None:
        return Header(path, "NrrdImageIO", fields, "data file", [path], offset)
    files = _data_files(path, data_field, fields["datafile"], listed, _declared_count(fields.get("sizes")))
    return Header(path, "NrrdImageIO", fields, data_field, files, offset)


def _metaimage_header(path, file):
    fields, listed = {}, []
    lines = _header_lines(path, file)
    for line in lines:
        name, value = re.split("[=:]", line, maxsplit=1) if re.search("[=:]", line) else (line, "")
        fields[name.strip().lower()] = value.strip()
        if name.strip().lower() == "elementdatafile":
            break
    else:
        raise UsageError(f"{path}: its header has no ElementDataFile field; not a MetaImage file")
    offset = file.tell()
    value = fields["elementdatafile"]
    if value.upper() == "LOCAL":
        return Header(path, "MetaImageIO", fields, "ElementDataFile", [path], offset)
    if value.split()[:1] == ["LIST"]:
        listed = list(lines)
    files = _data_files(path, "ElementDataFile", value, listed, _declared_count(fields.get("dimsize")))
    return Header(path, "MetaImageIO", fields, "ElementDataFile", files, offset)


def _declared_count(sizes):
    """The number of samples ``sizes`` declares (the most data files a
    header can use, one sample each), or None when it does not parse."""
    try:
        return int(np.prod([int(size) for size in sizes.split()], dtype=object))
    except (AttributeError, ValueError):
        return None


def _data_files(path, field, value, listed, most):
    """The files a data-file field names: one name, a LIST or a pattern.
    Each way ITK might read ``value`` is vetted."""
    words = value.split()
    if words[:1] == ["LIST"]:
        names = [line.strip() for line in listed if line.strip()]
        if not names:
            raise UsageError(f"{path}: {field}: LIST names no files")
        return [_vetted(path, field, name) for name in names]
    if "%" in value:
        return [_vetted(path, field, name) for name in _expanded_pattern(path, field, words, most)]
    if len(words) > 1:
        _vetted(path, field, words[0])  # read as a pattern without a conversion: the first word for every file
    return [_vetted(path, field, value)]


def _expanded_pattern(path, field, words, most):
    """The names of a pattern ``NAME%d.EXT MIN MAX STEP [SUBDIM]``, refused
    unless it holds one integer conversion and a range of at most ``most``
    files."""
    usage = "a pattern must be NAME%d.EXT MIN MAX STEP, with one %d (or %03d)"
    if len(words) not in (4, 5) or not all(re.fullmatch(r"-?[0-9]{1,9}", word) for word in words[1:]):
        raise UsageError(f"{path}: {field}: {usage}, got {' '.join(words)!r}")
    pattern = words[0]
    if pattern.count("%") != 1 or not PATTERN_CONVERSION.search(pattern):
        raise UsageError(f"{path}: {field}: {usage}, got {pattern!r}")
    first, last, step = (int(word) for word in words[1:4])
    if step == 0:
        raise UsageError(f"{path}: {field}: the pattern's step is 0")
    numbers = range(first, last + (1 if step > 0 else -1), step)
    if not numbers:
        raise UsageError(f"{path}: {field}: the pattern's range {first} to {last} by {step} names no files")
    if most is not None and len(numbers) > most:
        raise UsageError(f"{path}: {field}: the pattern names {len(numbers)} files, more than the header's samples")
    return [pattern % number for number in numbers]


def _vetted(path, field, name):
    """``name`` from ``field`` of the header at ``path`` as a file path,
    refused unless it names a regular file inside the header's folder."""
    refused = _name_fault(name)
    folder = path.parent.resolve()
    target = folder / name
    if refused is None:
        real = target.resolve()
        if not real.is_relative_to(folder):
            refused = "a symbolic link out of the header's folder"
        elif not real.exists():
            refused = "no such file"
        elif not stat.S_ISREG(os.stat(real).st_mode):
            refused = "not a regular file"
    if refused is not None:
        raise UsageError(
            f"{path}: {field} {name!r}: {refused}; data files are followed only inside the header's folder"
        )
    return target


def _name_fault(name):
    """Why ``name`` cannot name a data file beside the header, from its text."""
    if not name:
        return "an empty name"
    if len(name.encode("latin-1")) > NAME_LIMIT:
        return f"a name longer than {NAME_LIMIT} bytes"
    if "\0" in name:
        return "a name holding a NUL byte"
    if PurePosixPath(name).is_absolute():
        return "an absolute path"
    if ".." in PurePosixPath(name).parts:
        return "a path that leaves the header's folder"
    return None


def read_image(sitk, reader, header: Header, shape: tuple, dtype: np.dtype, max_memory: int | None):
    """The image ``reader`` (its information read) holds, once its samples'
    bytes are checked against ``header``; NRRD text samples are read here."""
    count = int(np.prod(shape, dtype=object))
    encoding = header.fields.get("encoding", "raw").lower()
    if header.image_io == "NrrdImageIO" and encoding not in NRRD_ENCODINGS:
        raise UsageError(f"{header.path}: encoding {encoding!r}: NRRD files are read in raw, gzip, ascii or hex")
    if not _is_text(header):
        check_samples(header, count, dtype.itemsize)
        return reader.Execute()
    check_memory(count * TEXT_BYTES_PER_SAMPLE, max_memory, f"{header.path}: {count} samples written as text")
    image = sitk.GetImageFromArray(read_text_samples(header, shape, dtype))
    dimension = reader.GetDimension()
    image.SetSpacing(reader.GetSpacing()[:3])
    image.SetOrigin(reader.GetOrigin()[:3])
    image.SetDirection(np.asarray(reader.GetDirection()).reshape(dimension, dimension)[:3, :3].ravel().tolist())
    return image


def check_samples(header: Header, count: int, itemsize: int) -> None:
    """Refuses data files that hold fewer raw bytes than ``count`` samples of
    ``itemsize`` bytes need, or compressed streams that are damaged, cut short
    or inflate to another size; text samples are checked as they are read."""
    if header.image_io == "NrrdImageIO" and header.fields.get("encoding", "raw").lower() not in ("raw", "gzip", "gz"):
        return  # hex digits are counted by ITK, text as it is read
    if header.fields.get("binarydata", "").lower() == "false":
        return  # MetaImage text samples: ITK counts them
    piece = count * itemsize // len(header.data_files)
    for data_file in header.data_files:
        if _is_compressed(header):
            _check_stream(header, data_file, piece)
        else:
            _check_raw(header, data_file, piece)


def _is_text(header):
    return header.image_io == "NrrdImageIO" and header.fields.get("encoding", "").lower() in NRRD_TEXT_ENCODINGS


def _is_compressed(header):
    if header.image_io == "NrrdImageIO":
        return header.fields.get("encoding", "").lower() in NRRD_GZIP_ENCODINGS
    return header.fields.get("compresseddata", "").lower() == "true"


def _whole_field(header, name, default):
    text = header.fields.get(name.replace(" ", "").lower(), default)
    if not re.fullmatch(r"-?[0-9]{1,18}", text):
        raise UsageError(f"{header.path}: its header's {name} {text!r} is not a whole number")
    return int(text)


def _byte_skip(header):
    """Bytes before the samples: NRRD's byte skip (counted after inflating
    compressed data) or MetaImage's HeaderSize; -1 puts them at the end."""
    return _whole_field(header, "byte skip" if header.image_io == "NrrdImageIO" else "HeaderSize", "0")


def _data_start(header, data_file):
    """Where the samples (or their compressed stream) start in ``data_file``:
    after the header in its own file, and after NRRD's skipped lines."""
    lines = _whole_field(header, "line skip", "0") if header.image_io == "NrrdImageIO" else 0
    with open(data_file, "rb") as file:
        file.seek(header.data_offset if data_file == header.path else 0)
        for _ in range(lines):
            file.readline()
        return file.tell()


def _check_raw(header, data_file, piece):
    start = _data_start(header, data_file)
    held = os.stat(data_file).st_size - start - max(_byte_skip(header), 0)
    if held < piece:
        raise UsageError(
            f"{header.path}: truncated: {data_file.name} holds {max(held, 0)} bytes of samples where the header "
            f"declares {piece}"
        )


def _check_stream(header, data_file, piece):
    """Refuses a compressed stream in ``data_file`` that is damaged (zlib
    raises), ends early or inflates to another size than ``piece`` bytes."""
    skip = _byte_skip(header)
    expected = piece + max(skip, 0)
    gzipped = header.image_io == "NrrdImageIO"
    # MetaImage reads CompressedDataSize bytes when it is given.
    budget = _whole_field(header, "CompressedDataSize", "-1") if not gzipped else -1
    with open(data_file, "rb") as file:
        file.seek(_data_start(header, data_file))
        inflated, ended = _inflated_size(file, gzipped, budget, None if skip == -1 else expected)
    if inflated > expected and skip != -1:
        fault = f"inflate to more than the {expected} bytes the header declares"
    elif not ended:
        fault = "end before their stream does"
    elif inflated < expected:
        fault = f"inflate to {inflated} bytes where the header declares {expected}"
    else:
        return
    raise UsageError(f"{header.path}: damaged: the compressed samples in {data_file.name} {fault}")


def _inflated_size(file, gzipped, budget, limit):
    """(bytes inflated, whether the last stream ended) for the stream read
    from ``file`` (at most ``budget`` bytes of it unless -1), counting up to
    past ``limit`` bytes (None: no limit); gzip members follow one another."""
    stream, inflated = _stream(gzipped), 0
    while (limit is None or inflated <= limit) and budget != 0:
        data = file.read(INFLATE_INPUT if budget < 0 else min(budget, INFLATE_INPUT))
        if not data:
            break
        budget -= len(data) if budget > 0 else 0
        while data:
            if stream.eof:
                if not gzipped:
                    return inflated, True  # what follows the one zlib stream is not read
                stream = _stream(gzipped)
            inflated += len(stream.decompress(data))
            data = stream.unused_data
    return inflated, stream.eof


def _stream(gzipped):
    return zlib.decompressobj(zlib.MAX_WBITS | 16 if gzipped else zlib.MAX_WBITS)


def read_text_samples(header: Header, shape: tuple, dtype: np.dtype) -> np.ndarray:
    """The samples of a NRRD text file as an array of ``shape`` (z, y, x):
    whitespace-separated numbers, as many as the header declares, each one
    within the range of ``dtype``."""
    count = int(np.prod(shape))
    words = []
    for data_file in header.data_files:
        with open(data_file, "rb") as file:
            file.seek(_data_start(header, data_file))
            words += file.read().split()
        if len(words) > count:
            break
    if len(words) != count:
        raise UsageError(f"{header.path}: its text samples are {len(words)} words where sizes declare {count} numbers")
    try:
        numbers = np.array(words).astype(np.float64 if dtype.kind == "f" else np.int64 if dtype.kind == "i" else "u8")
    except ValueError:
        raise UsageError(f"{header.path}: its text samples are not all numbers of type {dtype}") from None
    if dtype.kind in "iu" and (numbers.min() < np.iinfo(dtype).min or numbers.max() > np.iinfo(dtype).max):
        raise UsageError(f"{header.path}: its text samples do not all fit type {dtype}")
    return numbers.astype(dtype).reshape(shape)
