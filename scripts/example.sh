#!/usr/bin/env bash
# Sets everything up, then meshes the built-in example volume into example.ply
# with a picture of it in example.png. Options go to `tessavox example`
# (--size, --device, --normals, ...; --help lists them).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The help needs neither the set-up nor torch: the command line parses
# before it loads them, so the source tree answers it.
for arg in "$@"; do
  case "$arg" in
    -h | --help)
      echo "scripts/example.sh [OPTIONS]: sets up .venv (scripts/setup.sh), then runs"
      echo "tessavox example --output example.ply --preview example.png [OPTIONS]"
      echo
      python=.venv/bin/python
      [ -x "$python" ] || python=${PYTHON:-python3}
      # From the repository root, -m finds the source tree (PYTHONSAFEPATH would hide it).
      exec env -u PYTHONSAFEPATH "$python" -m tessavox example --help
      ;;
  esac
done

scripts/setup.sh
# Not exec: the command's report times its own start-up from the start of its
# process, which would otherwise include the set-up.
.venv/bin/tessavox example --output example.ply --preview example.png "$@"
