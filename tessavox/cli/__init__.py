"""The tessavox command line: ``tessavox mesh``, ``tessavox example`` and ``tessavox info``.

Mistakes a user can fix (a missing file, an unknown format, a device that is
not there) end with one line on standard error and exit status 2, as argparse
does for a bad option; anything else is a bug and keeps its traceback.
"""

import argparse
from collections.abc import Sequence

from .errors import UsageError


class _Parser(argparse.ArgumentParser):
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
    command.add_argument("--level", type=float, default=0.0, help="iso-level (default: 0)")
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
    command.add_argument("--threads", type=_positive_int, metavar="N", help="CPU threads (default: torch's default)")
    command.add_argument("--preview", metavar="PICTURE.png", help="also render the mesh to this PNG picture")


def _positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _triple(text):
    values = [float(part) for part in text.replace(",", " ").split()]
    if len(values) == 1:
        values *= 3
    if len(values) != 3:
        raise argparse.ArgumentTypeError(f"expected one number or three (x,y,z), got {text!r}")
    return tuple(values)


def build_parser() -> argparse.ArgumentParser:
    """The parser of the command line and its three commands."""
    parser = _Parser(prog="tessavox", description="Iso-surfaces of volumes with tessavox.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)

    mesh = commands.add_parser(
        "mesh",
        help="extract the iso-surface of a volume file",
        description="Extract the iso-surface of a volume file and write it as a mesh. Inputs: .npy, .npz "
        "(--key), NIfTI .nii/.nii.gz (spacing and origin from the header), TIFF stacks .tif/.tiff "
        "(pages along z) and raw files (any other extension, with --shape and --dtype). "
        "Array axes are (z, y, x): x runs along the last axis.",
    )
    mesh.add_argument("input", metavar="INPUT", help="volume file")
    _add_mesh_options(mesh)
    mesh.add_argument("--key", help="array to read from a .npz file (needed when it holds several)")
    mesh.add_argument("--shape", type=int, nargs=3, metavar=("NZ", "NY", "NX"), help="shape of a raw volume")
    mesh.add_argument("--dtype", help="element type of a raw volume, as numpy names it (uint8, <i2, float32, ...)")
    mesh.add_argument(
        "--spacing",
        type=_triple,
        metavar="X,Y,Z",
        help="sample spacing in world units along x, y, z; one number for all three "
        "(default: from a NIfTI header, else 1)",
    )
    mesh.add_argument(
        "--origin",
        type=_triple,
        metavar="X,Y,Z",
        help="world position of the first sample (default: from a NIfTI header, else 0,0,0)",
    )

    example = commands.add_parser(
        "example",
        help="mesh the built-in example volume (a sphere, a box and a torus)",
        description="Mesh a signed-distance field of a sphere, a box and a torus, sampled on a SIZE^3 grid.",
    )
    example.add_argument("--size", type=int, default=256, help="samples per axis, at least 2 (default: 256)")
    _add_mesh_options(example, default_output="example.ply")
    example.set_defaults(spacing=None, origin=None)

    commands.add_parser(
        "info",
        help="versions, the installed form of each extension, devices and threads",
        description="Print the versions, the form of each installed extension, the visible "
        "CUDA devices and the number of threads.",
    )
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line.

    Args:
        argv: the arguments after the program's name; None reads ``sys.argv``.

    Returns:
        The exit status: 0 on success. A user's mistake exits with status 2
        (130 on an interrupt) through ``SystemExit`` instead.
    """
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        if args.command == "info":
            from .info import print_info

            print_info()
        else:
            from .mesh_command import run_mesh_command

            run_mesh_command(args)
    except UsageError as error:
        parser.exit(2, f"tessavox {args.command}: error: {error}\n")
    except KeyboardInterrupt:
        parser.exit(130, "\ninterrupted\n")
    return 0
