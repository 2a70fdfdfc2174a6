#!/usr/bin/env bash
# Runs the system's main job on the built-in simulated machine: writes the machine's
# configuration into a fresh machine root, then runs the centre-application stand-in on it.
#   scripts/demo.sh [--seconds S] [--root DIR] [--keep] [--library PATH] [--alarm | --alarm-music FILE] [--help]
# Paths are taken relative to the folder the command is started from. The first run installs what
# is missing, configures and builds what `cmake --install build/release` installs (the libraries,
# the drivers and the programs); later runs only let ninja check that the build is current, and
# start at once. --help answers at once, before anything is installed or built.
# QEL_DEMO_BUILD names another build folder to take qelcentre from.
set -euo pipefail
caller=$PWD
here=$(cd "$(dirname "$0")" && pwd)
usage() {
  sed 's|%COMMAND%|scripts/demo.sh|' "$here/../tools/qelcentre/demo_usage.txt"
  echo "Registry values of the machine root are read and set with qelcentre: build/release/bin/qelcentre --help."
}
# The path against the caller's folder, with "." and ".." taken out (symbolic links are kept).
absolute() { [ -z "$1" ] || (cd "$caller" && realpath -m -s -- "$1"); }
args=()
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --root|--alarm-music|--library)
      if [ $# -ge 2 ]; then args+=("$1" "$(absolute "$2")"); shift 2; continue; fi ;;
    --seconds)
      if [ $# -ge 2 ]; then args+=("$1" "$2"); shift 2; continue; fi ;;
  esac
  args+=("$1"); shift
done
root=$(absolute "${QEL_MACHINE_ROOT:-}")
[ -n "${QEL_MACHINE_ROOT:-}" ] || root=""
build=${QEL_DEMO_BUILD:+$(absolute "$QEL_DEMO_BUILD")}

cd "$here/.."
if [ -z "$build" ]; then
  build=build/release
  if [ ! -f "$build/build.ninja" ] || [ scripts/apt-packages.txt -nt "$build/build.ninja" ]; then
    scripts/deps.sh
    cmake -S . -B "$build" -G Ninja -DQEL_MODE=main -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
fi
# What the install step takes (qelcentre among it), so that `cmake --install` can follow.
if [ -x "$build/bin/qelcentre" ]; then
  cmake --build "$build" -j "$(nproc)" --target qel_installed -- --quiet | { grep -v '^ninja: no work to do\.$' || true; }
else
  cmake --build "$build" -j "$(nproc)" --target qel_installed
fi
root=${root:-$PWD/build/demo-machine}
QELCENTRE_COMMAND=scripts/demo.sh exec "$build/bin/qelcentre" --demo --root "$root" "${args[@]}"
