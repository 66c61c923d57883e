#!/usr/bin/env python3
"""The preferences panel and the notification centre of the real program: start at login writes
and removes the desktop's autostart entry (started with --minimized), a module switch and the
interval land in preferences.json, the test notification reaches the desktop's notification server
(a fake one on the session bus) and the program's list, which the centre shows and marks read.
Screenshots of both panels go to --out.

Runs inside testing/gui/run-in-session.sh.

Usage: webdriver_panels_test.py --program PATH --notify-service PATH --out DIR
"""
import argparse
import os
import sys

from webdriver_session import APP_ID, Checks, FakeNotifications, Program, data_dir, read_json, wait_for, xpath_text

START_AT_LOGIN = "Démarrer Norvane Desktop à l'ouverture de session"
TEST_TITLE = "Notification de test"
TEST_BODY = "Les notifications de Norvane Desktop fonctionnent."
FIRST_START_TITLE = "Norvane Desktop mise à jour"


def preferences():
    path = os.path.join(data_dir(), "preferences.json")
    return read_json(path) if os.path.exists(path) else None


class PanelChecks:
    def __init__(self, program, notifications):
        self.p = program
        self.notifications = notifications
        self.entry = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", APP_ID + ".desktop")

    def switch(self, label):
        path = f"//label[contains(@class, 'switch')][span[normalize-space(.)={xpath_text(label)}]]/input"
        return wait_for(f"the switch {label!r}", lambda: next(iter(self.p.wd.find("xpath", path)), None), 15)

    def switched(self, label):
        return self.p.wd.run("return [...document.querySelectorAll('label.switch')].find("
                             "(l) => l.querySelector('span').textContent === arguments[0]).querySelector('input').checked",
                             label)

    def titles(self):
        return [n["title"] for n in self.p.command("list_notifications")["items"]]

    def panel_loads(self):
        # A first start announces the installed version shortly after the page starts; wait for it
        # so no notification lands in the middle of the checks below, however slow the machine.
        wait_for("the first start's own notification", lambda: FIRST_START_TITLE in self.titles(), 30)
        self.p.open_panel("preferences")
        self.p.wait_text(".pwa-panel h1", "Préférences")
        self.switch(START_AT_LOGIN)
        assert not self.switched(START_AT_LOGIN)
        self.p.shot("28-preferences")

    def installed_version(self):
        version = self.p.command("plugin:app|version")
        self.p.wait_text(".preferences-app div:first-child dd", version)

    def start_at_login(self):
        self.p.wd.click(self.switch(START_AT_LOGIN))
        wait_for("the autostart entry", lambda: os.path.exists(self.entry), 10)
        with open(self.entry, encoding="utf-8") as f:
            lines = f.read().splitlines()
        execs = [line for line in lines if line.startswith("Exec=")]
        assert execs == [f"Exec={self.p.program} --minimized"], lines
        wait_for("launch_at_login stored", lambda: (preferences() or {}).get("launch_at_login") is True, 10)
        assert self.switched(START_AT_LOGIN)

        self.p.wd.click(self.switch(START_AT_LOGIN))
        wait_for("the autostart entry removed", lambda: not os.path.exists(self.entry), 10)
        wait_for("launch_at_login cleared", lambda: preferences()["launch_at_login"] is False, 10)
        assert not self.switched(START_AT_LOGIN)

    def module_switch_and_interval(self):
        self.p.wd.click(self.switch("Notifications Mail"))
        wait_for("the mail switch stored", lambda: (preferences() or {}).get("notifications", {}).get("mail") is False, 10)
        assert preferences()["notifications"] == {"vorta": True, "mail": False, "todo": True, "drive": True}
        assert not self.switched("Notifications Mail")
        # The user selects the value and types over it, key by key, then presses Enter: only the
        # whole value is sent.
        field = self.p.elements("label.interval input")[0]
        self.p.wd.run("arguments[0].select();", {"element-6066-11e4-a52e-4f735466cecf": field})
        self.p.wd.send_keys(field, "120\ue007")
        wait_for("the interval stored", lambda: preferences()["poll_interval_secs"] == 120, 10)

    def test_notification(self):
        self.p.press("Envoyer une notification de test")
        self.p.wait_text(".pwa-panel p.success", "Notification envoyée ✓")
        shown = wait_for("the desktop notification",
                         lambda: [n for n in self.notifications.received() if n["summary"] == TEST_TITLE], 10)
        assert [n["body"] for n in shown] == [TEST_BODY], shown
        # newest first, after the first start's own notification
        items = self.p.command("list_notifications")["items"]
        assert (items[0]["module"], items[0]["title"], items[0]["body"], items[0]["read"],
                items[0]["delivered_natively"]) == ("system", TEST_TITLE, TEST_BODY, False, True), items
        assert [n["title"] for n in items] == [TEST_TITLE, FIRST_START_TITLE], items
        self.p.shot("28-preferences-test-sent")

    def notification_centre(self):
        self.p.open_panel("notifications")
        unread = self.p.command("list_notifications")["unread_count"]
        self.p.wait_text(".notification-center h1", f"Notifications ({unread})")
        # The program's list, newest first
        wait_for("the rows in the program's order",
                 lambda: self.p.texts(".notification-row strong") == self.titles(), 10)
        assert self.titles() == [TEST_TITLE, FIRST_START_TITLE], self.p.command("list_notifications")["items"]
        self.p.wait_text(".notification-meta", lambda t: t.startswith("Système · "))
        self.p.shot("28-notifications")
        self.p.press("Tout marquer comme lu")
        self.p.wait_text(".notification-center h1", "Notifications")
        assert self.p.command("list_notifications")["unread_count"] == 0
        self.p.button("Tout marquer comme lu", enabled=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--notify-service", required=True)
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()

    scratch = os.environ["NORVANE_SESSION_DIR"]
    log = os.path.join(scratch, "program.log")
    notifications = FakeNotifications(opts.notify_service, os.path.join(scratch, "notifications.jsonl"))
    checks = Checks()
    program = Program(opts.program, log, opts.out)
    try:
        program.start()
        c = PanelChecks(program, notifications)
        if checks.check("the preferences panel loads", c.panel_loads):
            checks.check("the running version is shown", c.installed_version)
            checks.check("start at login writes and removes the autostart entry", c.start_at_login)
            checks.check("a module switch and the interval land in preferences.json", c.module_switch_and_interval)
            checks.check("the test notification reaches the desktop and the list", c.test_notification)
            checks.check("the notification centre lists it and marks it read", c.notification_centre)
    finally:
        program.stop()
        notifications.stop()
    return checks.result(log, os.path.join(opts.out, "logs-panels"))


if __name__ == "__main__":
    sys.exit(main())
