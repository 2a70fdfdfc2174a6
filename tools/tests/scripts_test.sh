#!/usr/bin/env bash
# The README's commands as a user types them: scripts/test.sh --help prints its usage and starts
# nothing; scripts/demo.sh takes relative paths against the folder it is started from.
#   scripts_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1; build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "scripts test: $*" >&2; exit 1; }

# A run would install, configure and build for many minutes; the usage comes at once.
out=$(cd "$work" && timeout 60 "$src/scripts/test.sh" --help) || fail "test.sh --help failed or ran on"
[[ $out == usage:* ]] || fail "test.sh --help printed no usage: $out"
[ ! -e "$work/build" ] || fail "test.sh --help built something"

# Relative --root and --alarm-music from another folder, named as the user typed them and shown
# without their "." and ".." steps.
mkdir -p "$work/here/sub"
sox -q -n -r 8000 -b 16 -c 1 "$work/here/tune.wav" synth 0.2 sine 440
(cd "$work/here" && QEL_DEMO_BUILD=$build "$src/scripts/demo.sh" --root ./machine --alarm-music sub/../tune.wav --seconds 0) \
  > "$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "demo.sh with relative paths failed"; }
[ -f "$work/here/machine/hardware.ini" ] || { cat "$work/demo.log"; fail "the relative --root was not taken from the caller's folder"; }
grep -qF "Alarm music: $work/here/tune.wav when" "$work/demo.log" ||
  { cat "$work/demo.log"; fail "the relative --alarm-music was not taken from the caller's folder as a plain path"; }
echo "scripts test passed"
