#!/usr/bin/env bash
# Runs the system's main job on the built-in simulated machine: writes the machine's
# configuration into a fresh machine root, then runs the centre-application stand-in on it.
#   scripts/demo.sh [--seconds S] [--root DIR] [--library PATH] [--help]
# The first run installs what is missing, configures and builds; later runs only let ninja check
# that the build is current, and start at once.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
if [ ! -f "$build/build.ninja" ] || [ scripts/apt-packages.txt -nt "$build/build.ninja" ]; then
  scripts/deps.sh
  cmake -S . -B "$build" -G Ninja -DQEL_MODE=main -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if [ -x "$build/bin/qelcentre" ]; then
  cmake --build "$build" -j "$(nproc)" --target qelcentre -- --quiet | { grep -v '^ninja: no work to do\.$' || true; }
else
  cmake --build "$build" -j "$(nproc)" --target qelcentre
fi
root=${QEL_MACHINE_ROOT:-$PWD/build/demo-machine}
QELCENTRE_COMMAND=scripts/demo.sh exec "$build/bin/qelcentre" --demo --root "$root" "$@"
