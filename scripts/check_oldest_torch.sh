#!/usr/bin/env bash
# Builds the CPU-only form against the oldest torch tessavox supports, the
# way a user installs into an environment of their own (pip install
# --no-build-isolation ".[io,preview,mesh,distributed]"), and checks that it
# imports, meshes and interpolates there, that every optional package of
# those extras imports (a resolver that settles on a broken set fails here,
# not at a user's), and that the wheel's metadata carries the licence. The
# environment and a copy of the sources live in a scratch folder, so the
# tree's own build is left alone.
# TORCH_VERSION=... picks another torch (default: the oldest supported).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
version=${TORCH_VERSION:-2.13.0}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
start=$SECONDS

"${PYTHON:-python3}" -m venv "$scratch/env"
# The build's own requirements (pyproject.toml), which --no-build-isolation leaves to the environment.
"$scratch/env/bin/python" -m pip install --quiet "torch==$version" numpy ninja "setuptools>=77" wheel
# The sources as they stand, without what a build left beside them.
mkdir "$scratch/src"
tar -c --exclude='*.so' --exclude=__pycache__ --exclude=_built_with.py setup.py pyproject.toml README.md LICENSE cxx tessavox |
  tar -x -C "$scratch/src"
extras=io,preview,mesh,distributed
echo "check_oldest_torch: building the CPU-only form against torch $version, with the extras $extras"
(cd "$scratch/src" && TESSAVOX_CUDA=0 "$scratch/env/bin/python" -m pip install --quiet --no-build-isolation ".[$extras]")

cd "$scratch"
PYTHONSAFEPATH=1 "$scratch/env/bin/python" - "$version" "$extras" <<'PY'
import importlib
import sys
from importlib import metadata

import torch

import tessavox
from tessavox.cli.info import OPTIONAL_PACKAGES

assert torch.__version__.split("+")[0] == sys.argv[1], torch.__version__
failed = []
for distribution, module, _, extra in OPTIONAL_PACKAGES:
    if extra in sys.argv[2].split(","):
        try:
            importlib.import_module(module)
        except Exception as error:
            failed.append(f"{distribution} {metadata.version(distribution)}: {type(error).__name__}: {error}")
assert not failed, "optional packages that do not import:\n" + "\n".join(failed)
assert metadata.metadata("tessavox")["License-Expression"] == "BSD-3-Clause", metadata.metadata("tessavox")
assert any(file.name == "LICENSE" for file in metadata.files("tessavox")), "the wheel carries no LICENSE"
vertices, faces = tessavox.marching_cubes(tessavox.primitives_sdf(24), 0.0)
assert len(faces) > 0
grid = torch.arange(8.0).reshape(1, 2, 2, 2)
value = tessavox.grid_interp(grid, torch.tensor([[0.5, 0.5, 0.5]]))
assert torch.allclose(value, torch.tensor([[3.5]])), value
PY
"$scratch/env/bin/tessavox" info
echo "check_oldest_torch: built and ran against torch $version ($((SECONDS - start)) s)"
