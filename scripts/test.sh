#!/usr/bin/env bash
# Sets everything up, with the emulated device build, then runs the test suite.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh test
.venv/bin/python -m pytest tests "$@"
