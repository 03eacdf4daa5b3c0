#!/usr/bin/env bash
# Creates the virtual environment .venv at the repository root and builds
# tessavox into it; `scripts/setup.sh test` also installs the test
# dependencies and builds tessavox_emulated, the test build of the CUDA code;
# `scripts/setup.sh test-deps` installs the dependencies of both and builds
# nothing.
#
# A second run with nothing changed returns within seconds: packages are
# installed again only when their list changed, and tessavox is rebuilt only
# when its sources or the requested build (TESSAVOX_CUDA, TESSAVOX_EMULATED,
# TORCH_CUDA_ARCH_LIST, CUDA_HOME, the nvcc on PATH) changed.
# SETUP_LOG=FILE keeps the full build log elsewhere than .venv/setup/build.log.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# torch is pinned to the CUDA 13 build that this project is tested with; the
# extension is compiled against whatever torch is installed here.
PACKAGES=(torch==2.14.1 numpy ninja "setuptools>=77" wheel trimesh tqdm nibabel tifffile SimpleITK vtk)

if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv"
  "${PYTHON:-python3}" -m venv .venv
fi
# shellcheck disable=SC1091
. .venv/bin/activate

# The pinned test set is the `test` extra of pyproject.toml, kept in that one place.
extra_requirements() {
  python - "$1" <<'PY'
import sys
import tomllib

with open("pyproject.toml", "rb") as file:
    print("\n".join(tomllib.load(file)["project"]["optional-dependencies"][sys.argv[1]]))
PY
}

emulated=${TESSAVOX_EMULATED:-0}
case "${1:-}" in
  test | test-deps)
    mapfile -t test_packages < <(extra_requirements test)
    [ "${#test_packages[@]}" -gt 0 ] || { echo "setup: found no test extra in pyproject.toml" >&2; exit 1; }
    PACKAGES+=("${test_packages[@]}")
    emulated=1
    ;;
esac
export TESSAVOX_EMULATED=$emulated
state=.venv/setup
mkdir -p "$state"

# Long quiet steps (pip installing torch, nvcc on a CUDA source for several
# architectures) say every HEARTBEAT_SECONDS that they are still at work, and
# which of this checkout's sources are being compiled, for how long.
HEARTBEAT_SECONDS=20
heartbeat=
compiling_now() {
  ps -eo etimes=,args= 2>/dev/null | awk -v root="$PWD/" '{
    for (i = 2; i < NF; i++) {
      if ($i == "-c" && index($(i + 1), root) == 1 && $(i + 1) ~ /\.(c|cc|cpp|cu)$/) {
        n = split($(i + 1), path, "/"); print path[n] " for " $1 " s"; break
      }
    }
  }' | sort -u | paste -sd, - | sed 's/,/, /g'
}
start_heartbeat() {
  local what=$1 start=$SECONDS compiling
  while sleep "$HEARTBEAT_SECONDS" >/dev/null 2>&1; do
    compiling=$(compiling_now)
    echo "setup: still $what ($((SECONDS - start)) s so far${compiling:+; compiling $compiling})"
  done &
  heartbeat=$!
}
stop_heartbeat() {
  [ -z "$heartbeat" ] || { kill "$heartbeat" 2>/dev/null || true; wait "$heartbeat" 2>/dev/null || true; }
  heartbeat=
}
trap stop_heartbeat EXIT

# Packages are recorded once installed; a run whose packages are all recorded
# asks pip nothing, so `setup.sh` after `setup.sh test` installs nothing.
missing=$(for package in "${PACKAGES[@]}"; do grep -qxF -- "$package" "$state/packages" 2>/dev/null || echo "$package"; done)
if [ -n "$missing" ]; then
  start=$SECONDS
  echo "setup: installing" $missing
  case "$missing" in *torch==*) echo "setup: torch with its CUDA libraries is large: expect a few minutes" ;; esac
  start_heartbeat "installing packages"
  python -m pip install --quiet "${PACKAGES[@]}"
  stop_heartbeat
  printf '%s\n' "${PACKAGES[@]}" >>"$state/packages"
  echo "setup: packages installed in $((SECONDS - start)) s"
fi

[ "${1:-}" != test-deps ] || exit 0

# What the build depends on: every source file and the build's settings.
build_key=$(
  {
    # tessavox/_built_with.py is written by the build itself.
    find setup.py pyproject.toml cxx tessavox -type f ! -name _built_with.py \
      \( -name '*.py' -o -name '*.cpp' -o -name '*.cu' -o -name '*.h' -o -name '*.toml' \) -print0 |
      LC_ALL=C sort -z | xargs -0 sha256sum
    for name in TESSAVOX_CUDA TORCH_CUDA_ARCH_LIST CUDA_HOME CUDA_PATH; do echo "$name=${!name:-}"; done
    command -v nvcc || true
  } | sha256sum | cut -d' ' -f1
)
installed_key=$(cat "$state/build" 2>/dev/null || true)
# A build with the emulated module serves a plain set-up as well.
if [ "$installed_key" = "$build_key emulated" ] ||
   { [ "$installed_key" = "$build_key" ] && [ "$emulated" != 1 ]; }; then
  echo "setup: tessavox is up to date (scripts/setup.sh rebuilds it when a source or the build's settings change)"
else
  # Each line once (setup.py runs twice under pip), passed on at once.
  unique_lines() {
    local -A seen=()
    local line
    while IFS= read -r line; do
      [ -n "${seen[$line]:-}" ] || { seen[$line]=1; printf '%s\n' "$line"; }
    done
  }
  log=${SETUP_LOG:-$state/build.log}
  start=$SECONDS
  echo "setup: building tessavox; the full log is $log"
  rm -f "$state/build"
  # Show what is built and the compiler's progress ([done/total] per
  # extension) instead of pip's silence; on failure, the end of the log.
  # The build makes a wheel, kept in build/dist, and installs it: the same
  # wheel can go to other machines with this torch, and scripts/check_wheel.sh
  # checks it without building again.
  rm -rf build/dist
  set +e
  start_heartbeat "building"
  python -m pip wheel -v --no-build-isolation --no-deps . --wheel-dir build/dist 2>&1 | tee "$log" |
    sed -u -E 's/^ +//' |
    grep --line-buffered -E "^(tessavox: |building '|\[[0-9]+/[0-9]+\] )" |
    unique_lines |
    sed -u -E "s#^(\[[0-9]+/[0-9]+\]) .* -c ([^ ]*/)?([^ /]+) .*#  \1 compiled \3#; s#^building '([^']*)' extension#  building \1#"
  status=${PIPESTATUS[0]}
  stop_heartbeat
  set -e
  if [ "$status" -ne 0 ]; then
    echo "setup: the build failed (pip exit status $status); the end of $log:" >&2
    tail -n 40 "$log" >&2
    exit "$status"
  fi
  python -m pip install --quiet --no-deps --force-reinstall build/dist/tessavox-*.whl
  if [ "$emulated" = 1 ]; then echo "$build_key emulated"; else echo "$build_key"; fi >"$state/build"
  echo "setup: built and installed in $((SECONDS - start)) s"
fi
# The installed command, not `python -m tessavox`: from the repository root
# the latter would import the source tree, which holds no built modules.
.venv/bin/tessavox info
