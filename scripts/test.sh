#!/usr/bin/env bash
# Sets everything up, with the emulated device build, then runs the test suite.
#
# scripts/test.sh --sanitize [pytest options] builds the CPU-only form and the
# emulated build with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/sanitize instead (the installed build is left alone) and runs the suite
# against them. Any finding ends the run with a failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# Tests import the built modules, never the sources beside them.
export PYTHONSAFEPATH=1

# The linter and the formatter's check, over the whole project, before the tests.
lint() {
  .venv/bin/ruff check .
  .venv/bin/ruff format --check .
}

if [ "${1:-}" != --sanitize ]; then
  scripts/setup.sh test
  lint
  exec .venv/bin/python -m pytest tests "$@"
fi
shift

scripts/setup.sh test-deps
lint
out=build/sanitize
export TESSAVOX_CUDA=0 TESSAVOX_EMULATED=1 TESSAVOX_SANITIZE=1
.venv/bin/python setup.py -q build_py --build-lib "$out/lib" \
  build_ext --build-lib "$out/lib" --build-temp "$out/temp"
export PYTHONPATH="$PWD/$out/lib"
# The interpreter itself is not instrumented: the sanitizer runtime of the
# compiler that built the modules must be loaded before anything else, and the
# C++ runtime with it, or it cannot intercept the throwing of exceptions.
LD_PRELOAD="$("${CXX:-c++}" -print-file-name=libasan.so) $("${CXX:-c++}" -print-file-name=libstdc++.so)"
export LD_PRELOAD
# Leaks are not checked: the interpreter and torch keep memory until exit.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=86${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
exec .venv/bin/python -m pytest tests "$@"
