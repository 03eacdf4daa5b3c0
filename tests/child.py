"""Test code run in a fresh interpreter, so that a crash, a hang or the CUDA
failure trap fails one test instead of ending the whole run."""

import os
import subprocess
import sys


def run_python(code, timeout=120, **environment):
    """Runs `code` with this interpreter's import path and environment (the
    sanitizer runtime included), plus `environment`."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **environment)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=timeout)


def assert_succeeds(result):
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}"
