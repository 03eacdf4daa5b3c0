"""The CUDA failure trap ends the process; under this project's pytest
settings its line still reaches the terminal."""

from pathlib import Path

from child import run_python

ROOT = Path(__file__).resolve().parents[2]
TRAPPING_TEST = """
import torch, tessavox_emulated

def test_refused_launch():
    tessavox_emulated.probe_launch_then_trap((1, 1, 1), (0, 1, 1), 0)
"""


def test_trap_line_is_printed_when_it_ends_a_test_run(tmp_path):
    (tmp_path / "test_trap.py").write_text(TRAPPING_TEST)
    code = (
        "import sys, pytest; "
        f"sys.exit(pytest.main(['-q', '-p', 'no:cacheprovider', '-c', {str(ROOT / 'pyproject.toml')!r}, "
        f"'--rootdir', {str(tmp_path)!r}, {str(tmp_path / 'test_trap.py')!r}]))"
    )
    result = run_python(code)
    assert result.returncode == 1
    assert "CUDA kernel failed : invalid configuration argument\n" in result.stderr
