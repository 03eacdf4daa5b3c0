"""--max-memory bounds the command line's memory: what a volume needs is
checked against it before the file is read, and the work after reading needs
little more than the samples (the levels and the range of the samples are
read from them a run at a time). Each case runs the command line in a child
process whose data segment is limited to what --max-memory allows beside
the file's own bytes, with some room for the mesher; a level that crosses no
sample makes the command compute a percentile, the samples' range and
Otsu's level."""

import os

import numpy as np
import pytest

from child import run_python

# A 16 MiB uint8 volume, meshed in float32: 64 MiB of samples, which
# --max-memory 80 MiB admits.
SHAPE = (256, 256, 256)
MAX_MEMORY_MIB = 80
# The file's bytes, the float32 samples and room for the mesher's own work and
# the interpreter's allocations; a copy of the samples beside them, or a mask
# and a compacted copy of the finite ones, does not fit.
LIMIT_MIB = 16 + 64 + 40

CODE = """
import resource, sys
import torch, trimesh, tessavox, tessavox.cli, tessavox.cli.mesh_command
def data_bytes():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmData:"))
resource.setrlimit(resource.RLIMIT_DATA, (data_bytes() + {limit} * 2**20, resource.RLIM_INFINITY))
sys.exit(tessavox.cli.main({argv!r}))
"""


@pytest.fixture
def ball_file(tmp_path):
    z, y, x = np.ogrid[: SHAPE[0], : SHAPE[1], : SHAPE[2]]
    ball = np.sqrt((x - 127.5) ** 2 + (y - 127.5) ** 2 + (z - 127.5) ** 2) < 80
    np.save(tmp_path / "ball.npy", ball.astype(np.uint8) * 200)
    return tmp_path / "ball.npy"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer reserves its own memory")
@pytest.mark.parametrize(
    "level, exit_status, said",
    [
        ("p50", 2, "no surface at level 0: the samples range from 0 to 200"),
        ("300", 2, "the samples range from 0 to 200; try --level otsu"),
    ],
    ids=["a percentile crossing nothing", "a level beyond the samples"],
)
def test_the_work_fits_what_max_memory_admits(tmp_path, ball_file, level, exit_status, said):
    argv = ["mesh", str(ball_file), "-o", str(tmp_path / "ball.ply"), "--inside", "above", "--threads", "1"]
    argv += ["--level", level, "--max-memory", f"{MAX_MEMORY_MIB}M"]
    result = run_python(CODE.format(limit=LIMIT_MIB, argv=argv))
    assert result.returncode == exit_status, result.stderr
    assert said in result.stdout + result.stderr
    assert "MemoryError" not in result.stderr
