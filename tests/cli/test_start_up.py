"""The command line answers its help and option errors before it loads torch
or the native modules, which take seconds to load on a busy machine."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from child import run_python

ROOT = Path(__file__).resolve().parents[2]
HEAVY_MODULES = ("torch", "numpy", "tessavox_module", "tessavox._C")

# Runs main(ARGV) and prints the exit status and which heavy modules it loaded.
PARSE_ONLY = """
import json, sys
from tessavox.cli import main
try:
    status = main({argv!r})
except SystemExit as end:
    status = end.code
print(json.dumps([status, [name for name in {heavy!r} if name in sys.modules]]))
"""

PARSE_CASES = {
    "help": (["--help"], 0, "usage: tessavox"),
    "mesh help": (["mesh", "--help"], 0, "--max-memory"),
    "example help": (["example", "--help"], 0, "--size"),
    "unknown command": (["shape"], 2, "invalid choice"),
    "mesh without output": (["mesh", "in.npy"], 2, "-o/--output"),
    "level not a number": (["mesh", "in.npy", "-o", "out.ply", "--level", "abc"], 2, "expected a number"),
    "percentile above 100": (["mesh", "in.npy", "-o", "out.ply", "--level", "p101"], 2, "between p0 and p100"),
    "decimate to nothing": (["mesh", "in.npy", "-o", "out.ply", "--decimate", "0"], 2, "must be at least 1"),
    "decimate beyond all": (["mesh", "in.npy", "-o", "out.ply", "--decimate", "1.5"], 2, "share of the faces"),
    "smooth negative": (["example", "--smooth", "-1"], 2, "must be at least 0"),
    "component size zero": (["example", "--min-component-size", "0"], 2, "must be at least 1"),
    "example size below 2": (["example", "--size", "1"], 2, "must be at least 2"),
    "threads zero": (["example", "--threads", "0"], 2, "must be at least 1"),
}


@pytest.mark.parametrize("argv, status, message", PARSE_CASES.values(), ids=PARSE_CASES.keys())
def test_parsing_answers_without_loading_torch(argv, status, message):
    result = run_python(PARSE_ONLY.format(argv=argv, heavy=HEAVY_MODULES))
    exit_status, loaded = json.loads(result.stdout.strip().splitlines()[-1])
    assert exit_status == status, result.stderr
    assert message in result.stdout + result.stderr
    assert loaded == []


def test_example_script_help_skips_the_set_up():
    # From the source tree with any interpreter: the help needs nothing built.
    env = dict(os.environ, PYTHON=sys.executable, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run(
        ["bash", str(ROOT / "scripts" / "example.sh"), "--size", "64", "--help"],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert "usage: tessavox example" in result.stdout
    assert "setup:" not in result.stdout + result.stderr


def test_start_up_is_reported_for_a_process_of_its_own_only(tmp_path, capsys):
    from tessavox.cli import main

    command = ["example", "--size", "8", "--output", str(tmp_path / "example.ply")]
    result = subprocess.run(
        [sys.executable, "-m", "tessavox", *command], capture_output=True, text=True, cwd=tmp_path, timeout=300
    )
    assert result.returncode == 0, result.stderr
    assert "s of start-up (the interpreter and its imports)" in result.stdout
    # Called from Python, the process's age is that of the caller (here, the test run).
    assert main(command) == 0
    assert "start-up" not in capsys.readouterr().out
