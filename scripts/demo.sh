#!/usr/bin/env bash
# Runs the system's main job on the built-in simulated machine: writes the machine's
# configuration into a fresh machine root, then runs the centre-application stand-in on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DQEL_MODE=main -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target qelcentre
root=${QEL_MACHINE_ROOT:-$PWD/build/demo-machine}
exec build/release/bin/qelcentre --demo --root "$root" "$@"
