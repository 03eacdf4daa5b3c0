#!/usr/bin/env bash
# Checks that the wheel scripts/setup.sh built (build/dist) installs and
# imports without compiling: installed with --no-deps into an empty folder
# and imported from there by a fresh interpreter that takes torch from the
# environment. PYTHON=... picks the environment (default: .venv).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
python=${PYTHON:-$PWD/.venv/bin/python}
wheels=(build/dist/tessavox-*.whl)
[ -f "${wheels[0]}" ] || { echo "check_wheel: no wheel in build/dist: run scripts/setup.sh first" >&2; exit 1; }
out=$PWD/build/wheel-check
rm -rf "$out"
start=$SECONDS
"$python" -m pip install --quiet --no-deps --no-compile --target "$out/installed" "${wheels[0]}"
# From a folder outside the tree, so that only the installed copy can be imported.
cd "$out"
PYTHONSAFEPATH=1 PYTHONPATH="$out/installed" "$python" - "$out/installed" <<'PY'
import sys
from pathlib import Path

import torch  # noqa: F401  (the native modules link against its libraries)

import tessavox
import tessavox._C
import tessavox_module

installed = Path(sys.argv[1])
for module in (tessavox, tessavox._C, tessavox_module):
    assert installed in Path(module.__file__).parents, f"{module.__name__} imported from {module.__file__}"
vertices, faces = tessavox.marching_cubes(tessavox.primitives_sdf(24), 0.0)
assert len(faces) > 0
PY
PYTHONPATH="$out/installed" "$out/installed/bin/tessavox" info >/dev/null
echo "check_wheel: $(basename "${wheels[0]}") installs and imports ($((SECONDS - start)) s)"
