#!/usr/bin/env bash
# Creates the virtual environment .venv at the repository root and builds
# tessavox into it. `scripts/setup.sh test` also installs the test
# dependencies and builds tessavox_emulated, the test build of the CUDA code;
# `scripts/setup.sh test-deps` installs the dependencies of both and builds
# nothing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

[ -x .venv/bin/python ] || "${PYTHON:-python3}" -m venv .venv
# shellcheck disable=SC1091
. .venv/bin/activate

# torch is pinned to the CUDA 13 build that this project is tested with; the
# extension is compiled against whatever torch is installed here.
python -m pip install --quiet torch==2.14.1 numpy ninja "setuptools>=64" wheel
case "${1:-}" in
  test | test-deps)
    python -m pip install --quiet pytest scipy scikit-image trimesh
    export TESSAVOX_EMULATED=1
    ;;
esac
[ "${1:-}" = test-deps ] || python -m pip install --quiet --no-build-isolation .
