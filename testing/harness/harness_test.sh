#!/bin/sh
# Checks norvane-harness from a shell, as the command issues and their reviewers use it.
set -u
H="$1"
D=$(mktemp -d)
trap 'rm -rf "$D"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

out=$("$H" --data-dir "$D/data" call "Get_config" '{}'); rc=$?
[ "$rc" = 2 ] || fail "unknown name exits $rc, expected 2"
[ "$out" = "Command Get_config not found" ] || fail "unknown name printed: $out"

"$H" call get_config >/dev/null 2>&1; rc=$?
[ "$rc" = 64 ] || fail "missing --data-dir exits $rc, expected 64"

[ -f "$D/data/config.json" ] || fail "setup did not prepare the data folder"

out=$(printf '%s\n' '{"cmd":"get_config ","args":{}}' '{"directive":"calls"}' '{"directive":"quit"}' '{"cmd":"never_read"}' \
  | "$H" --data-dir "$D/data" repl); rc=$?
[ "$rc" = 0 ] || fail "repl exits $rc"
[ "$(echo "$out" | wc -l)" = 3 ] || fail "repl answered $(echo "$out" | wc -l) lines: $out"
echo "$out" | head -1 | grep -qx '{"ok":false,"not_found":true,"error":"Command get_config  not found"}' || fail "repl not-found line: $out"
echo "$out" | sed -n 2p | grep -q '"op":"windows.create","args":{"label":"main"' || fail "recorded calls: $out"

out=$(printf '%s\n' '{"directive":"poison","field":"pull_progress"}' '{"directive":"secret","service":"s","user":"u"}' \
  '{"directive":"fail","op":"notifier.notify","text":"x","times":1}' '{"directive":"clock","unix":1700000000}' \
  | "$H" --data-dir "$D/data" --trace repl)
if [ "${NORVANE_TEST_BUILD:-1}" = 1 ]; then
  echo "$out" | grep -qx '{"ok":true,"value":null}' || fail "secret directive: $out"
  [ "$(echo "$out" | grep -c '^{"ok":true')" = 4 ] || fail "directives: $out"
fi
echo "$out" | grep -q '^{"trace":{"op":"build"' || fail "trace lines missing: $out"

log="$D/logs"
"$H" --data-dir "$D/data" --log-dir "$log" call nothing_here >/dev/null; rc=$?
[ "$rc" = 2 ] || fail "exit $rc with --log-dir"
[ -d "$log" ] || fail "--log-dir folder not created"
echo ok
