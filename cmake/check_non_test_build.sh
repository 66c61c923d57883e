#!/usr/bin/env bash
# Builds the program as a packager would (build type None, no option given) with deployment
# settings other than the defaults, then proves two things of that program:
#   - none of the test build's hooks is in it (WebDriver automation, the test event action,
#     loopback frame origins, console output to stdout, the environment overrides of the update
#     feed, certificate authority and key and of the folder chooser);
#   - the configured settings reach every consumer (the page, the content policy, module windows,
#     get_config, the identity, the update feed), and no default one is left anywhere in it.
# The same marks are first looked for in the test build's program, so a renamed hook cannot make
# the check pass by itself.
# Usage: check_non_test_build.sh SOURCE_DIR WORK_DIR TEST_PROGRAM
set -euo pipefail
src=$1
work=$2
test_program=$3
jobs=${NORVANE_CHECK_BUILD_JOBS:-4}
mkdir -p "$work"

hook_imports=(webkit_web_context_set_automation_allowed webkit_automation_session_set_application_info
  webkit_settings_set_enable_write_console_messages_to_stdout)
hook_strings=(test-emit 'http://127.0.0.1:*' 'http://localhost:*' NORVANE_TEST_UPDATE_FEED NORVANE_TEST_UPDATE_CA
  NORVANE_TEST_UPDATE_PUBKEY NORVANE_TEST_CHOSEN_FOLDER)
default_settings=(https://app.norvane.cloud https://api.norvane.cloud '"https://norvane.cloud"' com.brennmoral.norvane-drive)

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}
# The program's imported symbols, read whole (a grep -q ending the pipe early would fail it).
imports_of() { nm -D --undefined-only "$1" | awk '{print $NF}' | sed 's/@.*//'; }
has_import() { grep -qxF -- "$2" <<<"$(imports_of "$1")"; }
has_string() { grep -qaF -- "$2" "$1"; }

echo "== the marks are found in the test build's program ($test_program)"
for s in "${hook_imports[@]}"; do has_import "$test_program" "$s" || fail "test program does not import $s"; done
for s in "${hook_strings[@]}"; do has_string "$test_program" "$s" || fail "test program lacks '$s'"; done
has_string "$test_program" "https://app.norvane.cloud" || fail "test program lacks its web origin"
if [ "$failed" -ne 0 ]; then
  echo "the marks of the test hooks are out of date: update this script" >&2
  exit 1
fi

web_public=https://www.example.org
web_app=https://app.example.org
api=https://api.example.org:8443
app_id=org.example.DriveCheck
product="Example Drive"
build="$work/build"
echo "== configuring $build (build type None, default options, other deployment settings)"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DNORVANE_FUZZ=OFF \
  -DNORVANE_WEB_PUBLIC_ORIGIN=$web_public -DNORVANE_WEB_APP_ORIGIN=$web_app -DNORVANE_API_ORIGIN=$api \
  -DNORVANE_APP_ID=$app_id "-DNORVANE_PRODUCT_NAME=$product" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
grep -qx 'NORVANE_TEST_BUILD:BOOL=OFF' "$build/CMakeCache.txt" || fail "the test build is not off by default"
echo "== building the program and the deployment test"
cmake --build "$build" -j "$jobs" --target norvane-drive desktop_deployment_tests >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log"; exit 1; }

program="$build/desktop/norvane-drive"
echo "== no test hook in $program"
for s in "${hook_imports[@]}"; do ! has_import "$program" "$s" || fail "the program imports $s"; done
for s in "${hook_strings[@]}"; do ! has_string "$program" "$s" || fail "the program holds '$s'"; done
echo "== no default deployment setting left in it"
for s in "${default_settings[@]}"; do ! has_string "$program" "$s" || fail "the program holds the default '$s'"; done
has_string "$program" "$web_app" || fail "the program lacks $web_app"

echo "== the configured settings reach their consumers"
NORVANE_EXPECT_WEB_PUBLIC_ORIGIN=$web_public NORVANE_EXPECT_WEB_APP_ORIGIN=$web_app NORVANE_EXPECT_API_ORIGIN=$api \
  NORVANE_EXPECT_APP_ID=$app_id NORVANE_EXPECT_PRODUCT_NAME=$product \
  "$build/desktop/src/shell/gtk/desktop_deployment_tests" --gtest_brief=1 || fail "deployment settings test"

[ "$failed" -eq 0 ] && echo "non-test build: no test hook, the configured deployment settings throughout"
exit "$failed"
