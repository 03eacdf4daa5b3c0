"""The tessavox command line: ``tessavox mesh``, ``tessavox labels``, ``tessavox example`` and ``tessavox info``.

Mistakes a user can fix (a missing file, an unknown format, a device that is
not there) end with one line on standard error and exit status 2, as argparse
does for a bad option; anything else is a bug and keeps its traceback.
"""

from collections.abc import Sequence

from .errors import UsageError
from .parser import build_parser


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
        elif args.command == "labels":
            from .labels_command import run_labels_command

            run_labels_command(args)
        else:
            from .mesh_command import run_mesh_command

            # Called from Python (argv given), the process's age is its host's.
            run_mesh_command(args, report_start_up=argv is None)
    except UsageError as error:
        parser.exit(2, f"tessavox {args.command}: error: {error}\n")
    except KeyboardInterrupt:
        parser.exit(130, "\ninterrupted\n")
    return 0
