#!/usr/bin/env bash
# Runs the desktop-notifier tests inside a private D-Bus session bus, which ends with them.
# The tests start and stop the fake notification service themselves (so that they can also
# run with no service at all); they find it through NV_FAKE_NOTIFICATIONS and NV_PYTHON.
#
#   testing/notify/run_notify_dbus_tests.sh TEST_BINARY [GTEST_ARG…]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The fake service needs GObject introspection (python3-gi), which belongs to the system's
# interpreter, not to one that a version manager may put first on the PATH.
py=/usr/bin/python3
[ -x "$py" ] || py="$(command -v python3)"
export NV_PYTHON="$py" NV_FAKE_NOTIFICATIONS="$here/fake_notifications.py"
unset DBUS_SESSION_BUS_ADDRESS
exec dbus-run-session -- "$@"
