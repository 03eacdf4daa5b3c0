#!/usr/bin/env bash
# Sets everything up, then meshes the built-in example volume into example.ply.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
.venv/bin/python -m tessavox example --output example.ply "$@"
