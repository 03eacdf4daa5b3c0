#!/usr/bin/env bash
# Builds the CPU-only form against the oldest torch tessavox supports, the
# way a user installs into an environment of their own (pip install
# --no-build-isolation .), and checks that it imports, meshes and
# interpolates there. The environment and a copy of the sources live in a
# scratch folder, so the tree's own build is left alone.
# TORCH_VERSION=... picks another torch (default: the oldest supported).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
version=${TORCH_VERSION:-2.13.0}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
start=$SECONDS

"${PYTHON:-python3}" -m venv "$scratch/env"
"$scratch/env/bin/python" -m pip install --quiet "torch==$version" numpy ninja "setuptools>=64" wheel
# The sources as they stand, without what a build left beside them.
mkdir "$scratch/src"
tar -c --exclude='*.so' --exclude=__pycache__ --exclude=_built_with.py setup.py pyproject.toml README.md cxx tessavox |
  tar -x -C "$scratch/src"
echo "check_oldest_torch: building the CPU-only form against torch $version"
(cd "$scratch/src" && TESSAVOX_CUDA=0 "$scratch/env/bin/python" -m pip install --quiet --no-build-isolation .)

cd "$scratch"
PYTHONSAFEPATH=1 "$scratch/env/bin/python" - "$version" <<'PY'
import sys

import torch

import tessavox

assert torch.__version__.split("+")[0] == sys.argv[1], torch.__version__
vertices, faces = tessavox.marching_cubes(tessavox.primitives_sdf(24), 0.0)
assert len(faces) > 0
grid = torch.arange(8.0).reshape(1, 2, 2, 2)
value = tessavox.grid_interp(grid, torch.tensor([[0.5, 0.5, 0.5]]))
assert torch.allclose(value, torch.tensor([[3.5]])), value
PY
"$scratch/env/bin/tessavox" info >/dev/null
echo "check_oldest_torch: built and ran against torch $version ($((SECONDS - start)) s)"
