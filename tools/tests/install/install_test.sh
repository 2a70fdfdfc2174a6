#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what a host gets from it: every installed
# header compiles on its own (as C, the phone-line adapter's as C++), the pkg-config files and the
# versioned CMake package, the installed programs, and a C host built against the prefix that,
# started from an unrelated folder with no module variable set, captures every channel of the
# demo machine (the installed qelcentre writes it).
#   install_test.sh BUILD_DIR SOURCE_DIR [EXTRA_C_FLAGS]
set -euo pipefail
build=$1; src=$2; extra=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
unset QEL_MODULE_PATH QEL_MACHINE_ROOT
fail() { echo "install test: $*" >&2; exit 1; }

# Every installed header on its own, with the installed include folder only.
inc=$prefix/include
[ -f "$inc/qelsound/qelsound.h" ] || fail "no qelsound.h under the prefix"
while IFS= read -r h; do
  rel=${h#"$inc"/}
  if [ "$rel" = linehw/vostrelhw.h ]; then
    printf '#include <%s>\n' "$rel" | c++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I"$inc" -x c++ - ||
      fail "$rel does not compile on its own"
  else
    printf '#include <%s>\n' "$rel" | cc -std=c11 -fsyntax-only -Wall -Wextra -Werror -I"$inc" -x c - ||
      fail "$rel does not compile as C on its own"
  fi
done < <(find "$inc" -name '*.h' | sort)
cc -std=c11 -fsyntax-only -Wall -Wextra -Werror -I"$inc" "$src/tools/tests/install/headers_c.c" ||
  fail "the C use of the installed headers does not compile"

pc=$(find "$prefix" -name qelsound.pc -print -quit)
[ -n "$pc" ] || fail "no qelsound.pc under the prefix"
export PKG_CONFIG_PATH=$(dirname "$pc")
for m in qelsound vocodec vostrelhw tapelink qelaviwrite; do
  pkg-config --exists "$m" || fail "pkg-config does not know $m"
done
for p in qelcentre Audiobench kvidgrab; do
  [ -x "$prefix/bin/$p" ] || fail "$p is not installed"
done

# The demo machine, written by the installed centre stand-in.
"$prefix/bin/qelcentre" --demo --root "$work/root" --seconds 0 >/dev/null ||
  fail "the installed qelcentre did not write the demo machine"

# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Wextra -Werror $extra "$src/tools/tests/install/install_host.c" -o "$work/host" \
   $(pkg-config --cflags --libs qelsound vocodec qelaviwrite)
mkdir -p "$work/run"
(cd "$work/run" && QEL_MACHINE_ROOT=$work/root "$work/host") || fail "the pkg-config host failed"

# The same host through the CMake package, asking for the version.
mkdir -p "$work/cmake-host"
cat > "$work/cmake-host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(host C)
find_package(QelSoundSystem 1.0 REQUIRED)
add_executable(host "$src/tools/tests/install/install_host.c")
target_link_libraries(host PRIVATE QelSoundSystem::QelSound QelSoundSystem::Vocodec QelSoundSystem::QelAviWriteDll)
CMAKE
cmake -S "$work/cmake-host" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
(cd "$work/run" && QEL_MACHINE_ROOT=$work/root "$work/cmake-build/host") || fail "the CMake host failed"
echo "install test passed"
