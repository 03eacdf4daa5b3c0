"""``python -m tessavox``: the command line."""

import sys

from tessavox.cli import main

if __name__ == "__main__":
    sys.exit(main())
