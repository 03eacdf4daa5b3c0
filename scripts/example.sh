#!/usr/bin/env bash
# Sets everything up, then meshes the built-in example volume into example.ply
# with a picture of it in example.png. Options go to `tessavox example`
# (--size, --device, --normals, ...; --help lists them).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
exec .venv/bin/tessavox example --output example.ply --preview example.png "$@"
