"""Builds tessavox_module, CPU-only, as it was at a git revision, into
build/baseline/<commit>/, for benchmarks and checks that compare today's code
with an earlier one in the same process. Prints the module's path; a revision
built before is reused.

    python scripts/build_baseline.py [REV]     (default: main)

The revision is checked out into a temporary worktree, so the working tree is
left as it is.
"""

import argparse
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def git(*args, cwd=ROOT):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


def built_module(directory):
    """The tessavox_module extension file in a directory, or None."""
    found = sorted(Path(directory).glob("tessavox_module*.so")) + sorted(Path(directory).glob("tessavox_module*.pyd"))
    return found[0] if found else None


def build_baseline(revision="main"):
    """Path of tessavox_module built at a revision (a commit, branch or tag)."""
    commit = git("rev-parse", "--verify", f"{revision}^{{commit}}")
    destination = ROOT / "build" / "baseline" / commit[:12]
    module = built_module(destination)
    if module:
        return module
    with tempfile.TemporaryDirectory(prefix="tessavox-baseline-") as scratch:
        checkout = Path(scratch) / "src"
        git("worktree", "add", "--detach", str(checkout), commit)
        try:
            env = dict(os.environ, TESSAVOX_CUDA="0", TESSAVOX_EMULATED="0", TESSAVOX_SANITIZE="0")
            print(f"building tessavox_module at {revision} ({commit[:12]}) into {destination}", file=sys.stderr)
            subprocess.run(
                [
                    sys.executable,
                    "setup.py",
                    "-q",
                    "build_ext",
                    "--build-lib",
                    str(destination),
                    "--build-temp",
                    str(Path(scratch) / "temp"),
                ],
                cwd=checkout,
                env=env,
                check=True,
                stdout=sys.stderr,
            )
        finally:
            git("worktree", "remove", "--force", str(checkout))
    module = built_module(destination)
    if module is None:
        sys.exit(f"the build at {revision} made no tessavox_module in {destination}")
    return module


def load_baseline(path):
    """tessavox_module loaded from an extension file, beside the current one.
    Python keeps one module per extension name, so the baseline is loaded as
    baseline.tessavox_module: a name of its own that still ends in the name
    its initialisation function is found by."""
    import torch  # noqa: F401  loads the libraries that the module links against

    name = "baseline.tessavox_module"
    loader = importlib.machinery.ExtensionFileLoader(name, str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_file_location(name, path, loader=loader))
    loader.exec_module(module)
    return module


def baseline_module(argument):
    """tessavox_module loaded from a file, a directory holding one, or as
    built at a git revision."""
    path = Path(argument)
    if path.is_dir():
        path = built_module(path)
    elif not path.is_file():
        path = build_baseline(argument)
    return load_baseline(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("revision", nargs="?", default="main")
    print(build_baseline(parser.parse_args().revision))


if __name__ == "__main__":
    main()
