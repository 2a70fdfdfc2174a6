#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds a C host against it with pkg-config and a CMake
# project with find_package, and runs both.
#   install_test.sh BUILD_DIR SOURCE_DIR [EXTRA_C_FLAGS]
set -euo pipefail
build=$1; src=$2; extra=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

pc=$(find "$prefix" -name qelsound.pc -print -quit)
[ -n "$pc" ] || { echo "no qelsound.pc under the prefix"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
for m in qelsound vocodec vostrelhw qelaviwrite; do
  pkg-config --exists "$m" || { echo "pkg-config does not know $m"; exit 1; }
done
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Wextra -Werror $extra "$src/tools/tests/install/install_host.c" -o "$work/host" \
   $(pkg-config --cflags --libs qelsound vocodec qelaviwrite)
mkdir -p "$work/run"
(cd "$work/run" && QEL_MACHINE_ROOT=$work/root "$work/host")

# The same host through the CMake package.
mkdir -p "$work/cmake-host"
cat > "$work/cmake-host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(host C)
find_package(QelSoundSystem REQUIRED)
add_executable(host "$src/tools/tests/install/install_host.c")
target_link_libraries(host PRIVATE QelSoundSystem::QelSound QelSoundSystem::Vocodec QelSoundSystem::QelAviWriteDll)
CMAKE
cmake -S "$work/cmake-host" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
(cd "$work/run" && QEL_MACHINE_ROOT=$work/root2 "$work/cmake-build/host")
echo "install test passed"
