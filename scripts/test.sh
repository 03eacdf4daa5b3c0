#!/usr/bin/env bash
# Sets everything up, with the emulated device build, then runs the test suite.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh test
# pytest's own command: `python -m pytest` would put the repository root on
# sys.path, and the source tree (without built modules) would shadow the
# installed package.
.venv/bin/pytest tests "$@"
