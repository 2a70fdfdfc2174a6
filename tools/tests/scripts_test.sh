#!/usr/bin/env bash
# The README's commands as a user types them: scripts/test.sh --help and scripts/demo.sh --help
# print their usage and start nothing; scripts/demo.sh takes relative paths against the folder it
# is started from, and builds everything the install step copies.
#   scripts_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1; build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "scripts test: $*" >&2; exit 1; }

# Every cmake the scripts start is noted, then run.
mkdir -p "$work/shim"
real_cmake=$(command -v cmake)
cat > "$work/shim/cmake" <<SHIM
#!/usr/bin/env bash
printf '%s\n' "\$*" >> "$work/cmake.log"
exec "$real_cmake" "\$@"
SHIM
chmod +x "$work/shim/cmake"
export PATH=$work/shim:$PATH

# A run would install, configure and build for many minutes; the usage comes at once.
out=$(cd "$work" && timeout 60 "$src/scripts/test.sh" --help) || fail "test.sh --help failed or ran on"
[[ $out == usage:* ]] || fail "test.sh --help printed no usage: $out"
[ ! -e "$work/build" ] || fail "test.sh --help built something"

# The demo's usage, before anything is built (here in a build folder that does not exist yet),
# lists what the script takes and nothing it refuses.
out=$(cd "$work" && QEL_DEMO_BUILD=$work/fresh timeout 60 "$src/scripts/demo.sh" --root x --help) ||
  fail "demo.sh --help failed: $out"
[[ $out == "usage: scripts/demo.sh [--seconds S]"* ]] || fail "demo.sh --help printed no usage: $out"
[[ $out != *--get* && $out != *--set* ]] || fail "demo.sh --help lists what the script refuses: $out"
[ ! -e "$work/cmake.log" ] && [ ! -e "$work/fresh" ] || fail "demo.sh --help built: $(cat "$work/cmake.log" 2>/dev/null)"

# Relative --root and --alarm-music from another folder, named as the user typed them and shown
# without their "." and ".." steps.
mkdir -p "$work/here/sub"
sox -q -n -r 8000 -b 16 -c 1 "$work/here/tune.wav" synth 0.2 sine 440
(cd "$work/here" && QEL_DEMO_BUILD=$build "$src/scripts/demo.sh" --root ./machine --alarm-music sub/../tune.wav --seconds 0) \
  > "$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "demo.sh with relative paths failed"; }
[ -f "$work/here/machine/hardware.ini" ] || { cat "$work/demo.log"; fail "the relative --root was not taken from the caller's folder"; }
grep -qF "Alarm music: $work/here/tune.wav when" "$work/demo.log" ||
  { cat "$work/demo.log"; fail "the relative --alarm-music was not taken from the caller's folder as a plain path"; }

# What the demo built is all the install step copies: every file that `cmake --install` takes
# from the build folder and the build makes (the configured pkg-config and CMake files it does
# not) is among what the demo's build command builds.
targets=$(sed -n 's/^--build .* --target \([^-]*\).*/\1/p' "$work/cmake.log")
[ -n "$targets" ] || fail "demo.sh built nothing: $(cat "$work/cmake.log")"
# shellcheck disable=SC2086
{ ninja -C "$build" -t inputs $targets &&
  ninja -C "$build" -t query $targets | awk '/^  input:/ { f = 1; next } /^  outputs:/ { f = 0 } f { print $NF }'
} > "$work/inputs" || fail "ninja cannot list the inputs of $targets"
ninja -C "$build" -t targets all | sed 's/: [^:]*$//' | sort -u > "$work/made"
find "$build" -name cmake_install.cmake -exec grep -ho 'FILES "[^"]*"' {} + | sed 's/^FILES "//; s/"$//' |
  grep "^$build/" | sed "s|^$build/||" | sort -u | grep -xF -f "$work/made" > "$work/installed" || true
grep -qx 'lib/libQelSound.so' "$work/installed" || fail "the install step seems to copy no library: $(cat "$work/installed")"
missing=$(grep -vxF -f "$work/inputs" "$work/installed" || true)
[ -z "$missing" ] || fail "the install step needs what the demo did not build ($targets): $missing"
echo "scripts test passed"
