"""The parser of the command line and the types of its options, which
refuse a bad value with argparse's one line and exit status 2."""

import argparse
import math
import os
import re
import sys

from .formats import formats_help


class _Parser(argparse.ArgumentParser):
    def parse_known_args(self, args=None, namespace=None):
        return super().parse_known_args(_join_number_values(sys.argv[1:] if args is None else list(args)), namespace)

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")


def _add_mesh_options(command, default_output=None):
    command.add_argument(
        "-o",
        "--output",
        required=default_output is None,
        default=default_output,
        metavar="OUTPUT",
        help="mesh file to write: .ply (binary), .obj, .stl or .glb"
        + (f" (default: {default_output})" if default_output else ""),
    )
    command.add_argument(
        "--level",
        type=_level,
        action="append",
        metavar="LEVEL",
        help="iso-level: a number, otsu (Otsu's threshold of the samples) or pNN (their NN-th percentile, "
        "such as p90); repeat it for several levels, each written to OUTPUT with -level-L before its extension "
        "(default: 0)",
    )
    command.add_argument(
        "--inside",
        choices=("below", "above"),
        default="below",
        help="which side of the level is inside the object; normals point out of it (default: below)",
    )
    command.add_argument("--device", default="cpu", help="cpu or cuda[:N] (default: cpu)")
    command.add_argument(
        "--normals", action="store_true", help="compute vertex normals and write them where the format holds them"
    )
    command.add_argument(
        "--threads",
        type=_thread_count,
        metavar="N",
        help=f"CPU threads, at most the machine's {os.cpu_count()} (default: torch's default)",
    )
    command.add_argument(
        "--largest", action="store_true", help="keep the largest connected piece of the mesh only (most faces)"
    )
    command.add_argument(
        "--min-component-size",
        type=_component_size,
        default=1,
        metavar="FACES",
        help="drop connected pieces of fewer faces (default: 1, keep all)",
    )
    command.add_argument(
        "--smooth",
        type=_smoothing_passes,
        default=0,
        metavar="N",
        help="N passes of Taubin smoothing, which keeps the enclosed volume (needs SciPy; default: 0)",
    )
    command.add_argument(
        "--decimate",
        type=_decimation_target,
        metavar="RATIO|FACES",
        help="quadric decimation to a share of the faces (0.1 keeps a tenth) or to a number of faces (50000); "
        "needs fast-simplification",
    )
    command.add_argument("--preview", metavar="PICTURE.png", help="also render the mesh to this PNG picture")
    command.add_argument(
        "--allow-empty",
        action="store_true",
        help="write the empty mesh when the level crosses no samples (default: refuse, naming the samples' range)",
    )
    command.add_argument(
        "--max-memory",
        type=_memory_size,
        metavar="SIZE",
        help="largest volume to read or make, in bytes or with K, M, G or T (powers of 1024) "
        "(default: the memory available when it starts)",
    )


def _label_ids(text):
    """Labels as a comma-separated list of whole numbers, each once."""
    ids = []
    for part in text.replace(",", " ").split():
        try:
            ids.append(int(part))
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected whole numbers separated by commas, got {part!r}") from None
    if not ids:
        raise argparse.ArgumentTypeError(f"expected at least one label, got {text!r}")
    if len(set(ids)) != len(ids):
        raise argparse.ArgumentTypeError(f"each label once, got {text!r}")
    return ids


def _label(text):
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None


def _whole_number(text, least):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"must be at least {least}, got {value}")
    return value


def _thread_count(text):
    value = _whole_number(text, 1)
    cores = os.cpu_count() or 1
    if value > cores:
        raise argparse.ArgumentTypeError(f"must be at most the machine's {cores} cores, got {value}")
    return value


def _example_size(text):
    return _whole_number(text, 2)


def _component_size(text):
    return _whole_number(text, 1)


def _smoothing_passes(text):
    return _whole_number(text, 0)


def _decimation_target(text):
    """A share of the faces, in (0, 1], or a whole number of faces, at least 1."""
    if re.fullmatch(r"\s*\d+\s*", text):
        return _whole_number(text, 1)
    share = _finite_float(text)
    if not 0 < share <= 1:
        raise argparse.ArgumentTypeError(f"expected a share of the faces in (0, 1] or a face count, got {text!r}")
    return share


def _level(text):
    """``otsu``, ``pNN`` (a percentile, kept as text) or a finite number."""
    word = text.strip().lower()
    if word == "otsu":
        return word
    percentile = re.fullmatch(r"p(\d+(?:\.\d*)?|\.\d+)", word)
    if percentile:
        if float(percentile.group(1)) > 100:
            raise argparse.ArgumentTypeError(f"a percentile must lie between p0 and p100, got {text!r}")
        return word
    try:
        float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected a number, otsu or pNN (a percentile such as p90), got {text!r}"
        ) from None
    return _finite_float(text)


def _finite_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, got {text!r}")
    return value


def _triple(text):
    values = [_finite_float(part) for part in text.replace(",", " ").split()]
    if len(values) == 1:
        values *= 3
    if len(values) != 3:
        raise argparse.ArgumentTypeError(f"expected one number or three (x,y,z), got {text!r}")
    return tuple(values)


def _spacing(text):
    values = _triple(text)
    if min(values) <= 0:
        raise argparse.ArgumentTypeError(
            f"must be positive along every axis (a mirrored grid needs a NIfTI file's affine), got {text!r}"
        )
    return values


_MEMORY_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def _memory_size(text):
    match = re.fullmatch(r"\s*(\d+(?:\.\d*)?)\s*([KMGT]?)(?:i?B)?\s*", text, re.IGNORECASE)
    if match is None or float(match.group(1)) == 0:
        raise argparse.ArgumentTypeError(f"expected a positive size such as 512M or 8G, got {text!r}")
    return int(float(match.group(1)) * _MEMORY_UNITS[match.group(2).upper()])


# Options whose values may be negative numbers, which argparse would take
# for options of their own ("-90,-126,-72", "-1e3").
_NUMBER_OPTIONS = ("--level", "--spacing", "--origin")
_NUMBER = r"[-+]?(?:(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?|inf|infinity|nan)"
_NUMBERS = re.compile(rf"{_NUMBER}(?:[,\s]+{_NUMBER})*", re.IGNORECASE)


def _join_number_values(argv):
    """``--origin -90,-126,-72`` and ``--origin -90 -126 -72`` become
    ``--origin=-90,-126,-72``, which argparse reads as one value."""
    joined, index = [], 0
    while index < len(argv):
        option, values = argv[index], argv[index + 1 : index + 4]
        count = 0
        if option in _NUMBER_OPTIONS[1:] and len(values) == 3 and all(_NUMBERS.fullmatch(v) for v in values):
            count = 3
        elif option in _NUMBER_OPTIONS and values and values[0].startswith("-") and _NUMBERS.fullmatch(values[0]):
            count = 1
        joined.append(f"{option}={','.join(values[:count])}" if count else option)
        index += 1 + count
    return joined


def _add_volume_options(command):
    """How to read and place the input volume: as ``tessavox mesh`` reads it."""
    command.add_argument("--key", help="array to read from a .npz file (needed when it holds several)")
    command.add_argument("--shape", type=int, nargs=3, metavar=("NZ", "NY", "NX"), help="shape of a raw volume")
    command.add_argument("--dtype", help="element type of a raw volume, as numpy names it (uint8, <i2, float32, ...)")
    command.add_argument(
        "--spacing",
        type=_spacing,
        metavar="X,Y,Z",
        help="sample spacing in world units along x, y, z; one number for all three "
        "(default: from a NIfTI header, else 1)",
    )
    command.add_argument(
        "--origin",
        type=_triple,
        metavar="X,Y,Z",
        help="world position of the first sample (default: from a NIfTI header, else 0,0,0)",
    )


def _add_labels_command(commands):
    labels = commands.add_parser(
        "labels",
        help="mesh every label of a label map, one mesh per label",
        description="Mesh the labels of a label map (a segmentation of integer ids) in one pass and write one "
        "mesh per label into a folder, label_<id>.ply, wound outward from the label; a wall between two labels is "
        "shared by both meshes. Inputs: every volume file tessavox mesh reads, of integer samples, "
        "and zarr stores (a .zarr folder, read whole). "
        "Array axes are (z, y, x): x runs along the last axis.",
    )
    labels.add_argument("input", metavar="INPUT", help="label map file")
    labels.add_argument("-o", "--output", required=True, metavar="FOLDER", help="folder to write the meshes into")
    labels.add_argument(
        "--ids", type=_label_ids, metavar="ID,ID,...", help="mesh these labels only (default: every label)"
    )
    labels.add_argument(
        "--background",
        type=_label,
        default=0,
        metavar="ID",
        help="the label around the objects, which gets no mesh (default: 0)",
    )
    labels.add_argument(
        "--method",
        choices=("surface-nets", "marching-cubes"),
        default="surface-nets",
        help="surface nets (one vertex per cell between labels, smoothable) or discrete marching cubes "
        "(vertices halfway between samples) (default: surface-nets)",
    )
    labels.add_argument(
        "--smooth",
        type=_smoothing_passes,
        default=0,
        metavar="N",
        help="N passes of smoothing that keep shared walls shared (default: 0)",
    )
    labels.add_argument(
        "--format",
        choices=("ply", "glb"),
        default="ply",
        help="ply: one binary PLY file per label; glb: one labels.glb with a node per label (default: ply)",
    )
    labels.add_argument(
        "--largest", action="store_true", help="keep the largest connected piece of each label only (most faces)"
    )
    labels.add_argument(
        "--min-component-size",
        type=_component_size,
        default=1,
        metavar="FACES",
        help="drop connected pieces of a label of fewer faces (default: 1, keep all)",
    )
    labels.add_argument(
        "--preview", metavar="PICTURE.png", help="also render the meshes, one colour per label, to this PNG picture"
    )
    labels.add_argument("--device", default="cpu", help="cpu or cuda[:N] (default: cpu)")
    labels.add_argument(
        "--threads",
        type=_thread_count,
        metavar="N",
        help=f"CPU threads, at most the machine's {os.cpu_count()} (default: torch's default)",
    )
    labels.add_argument(
        "--max-memory",
        type=_memory_size,
        metavar="SIZE",
        help="largest volume to read, in bytes or with K, M, G or T (powers of 1024) "
        "(default: the memory available when it starts)",
    )
    _add_volume_options(labels)


def build_parser() -> argparse.ArgumentParser:
    """The parser of the command line and its four commands."""
    parser = _Parser(prog="tessavox", description="Iso-surfaces of volumes with tessavox.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)

    mesh = commands.add_parser(
        "mesh",
        help="extract the iso-surface of a volume file",
        description=f"Extract the iso-surface of a volume file and write it as a mesh. Inputs: {formats_help()} "
        "and DICOM series (a folder of slices; these three placed by their headers, in RAS as NIfTI is), raw files "
        "(any other extension, with --shape and --dtype) and chunked zarr stores (a .zarr folder, read lazily and "
        "meshed block by block on Dask into one .ply file). "
        "Array axes are (z, y, x): x runs along the last axis.",
    )
    mesh.add_argument("input", metavar="INPUT", help="volume file, or a .zarr store")
    _add_mesh_options(mesh)
    mesh.add_argument(
        "--values",
        metavar="FILE",
        help="a volume of the input's shape whose values at the vertices are written as the vertex "
        "property 'value' of a .ply output",
    )
    _add_volume_options(mesh)

    mesh.add_argument(
        "--block",
        type=lambda text: _whole_number(text, 2),
        metavar="N",
        help="for a chunked store: blocks of N^3 samples (default: the store's chunks)",
    )
    mesh.add_argument(
        "--scheduler",
        metavar="threads|processes|ADDRESS",
        help="for a chunked store: Dask's threaded scheduler (the default), a cluster of local worker "
        "processes, or the address of a running Dask scheduler (tcp://host:8786)",
    )
    mesh.add_argument(
        "--workers",
        type=lambda text: _whole_number(text, 1),
        metavar="N",
        help="for a chunked store: threads or worker processes (default: one per core)",
    )
    mesh.add_argument(
        "--scale",
        type=lambda text: _whole_number(text, 0),
        metavar="N",
        help="for an OME-Zarr image: the level to mesh (default 0, the finest)",
    )

    _add_labels_command(commands)

    example = commands.add_parser(
        "example",
        help="mesh the built-in example volume (a sphere, a box and a torus)",
        description="Mesh a signed-distance field of a sphere, a box and a torus, sampled on a SIZE^3 grid.",
    )
    example.add_argument(
        "--size",
        type=_example_size,
        default=256,
        help="samples per axis, at least 2; making the volume takes 32 * SIZE^3 bytes, "
        "which must fit --max-memory (default: 256)",
    )
    _add_mesh_options(example, default_output="example.ply")
    example.set_defaults(spacing=None, origin=None)

    commands.add_parser(
        "info",
        help="versions, the installed form of each extension, devices and threads",
        description="Print the versions, the form of each installed extension, the visible "
        "CUDA devices and the number of threads.",
    )
    return parser
