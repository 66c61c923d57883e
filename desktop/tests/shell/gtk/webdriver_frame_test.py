#!/usr/bin/env python3
"""The real program frames the web application: its loading state, the loaded frame, a
notification request from the application reaching the program's list (and the desktop's
notification server), "norvane://open-quillo" reaching the application, the side panel, and the
failed card when the application is down (the program reports the refused connection at once:
nothing waits for the page's two-minute watch), also from the very start and in a module window.

Runs inside testing/gui/run-in-session.sh, against a test build whose page frames a loopback
origin (NORVANE_TEST_WEB_APP_ORIGIN): a small web application of the test's own listens there.
Screenshots of each state go to --out.

Usage: webdriver_frame_test.py --program PATH --web-app-origin ORIGIN --notify-service PATH --out DIR
"""
import argparse
import os
import re
import subprocess
import sys
import time

from webdriver_session import APP_ID, OBJECT_PATH, PAGE_ORIGIN, Checks, FakeNotifications, Program, wait_for
from webdriver_webapp import FakeWebApp

NOTIFICATION = {"type": "norvane-desktop-native-notification", "module": "mail",
                "title": "Nouveau message de Camille", "body": "Réunion déplacée à 14 h"}
# Sent by a frame nested inside the application: the page must not take it for the application's.
NESTED_NOTIFICATION = dict(NOTIFICATION, title="Demande d'un cadre imbriqué")


class FrameChecks:
    def __init__(self, program, app, notifications):
        self.p = program
        self.app = app
        self.notifications = notifications

    def loading_then_loaded(self):
        # The application holds its first answer: the page shows its loading state meanwhile.
        self.p.wait_text(".pwa-loading p", "Chargement de Norvane…")
        self.p.shot("26-loading")
        assert self.p.wd.run("return document.querySelector('.pwa-root-frame').src") == self.app.origin + "/"
        self.app.release()
        wait_for("the application's page in the frame", lambda: "/" in self.app.loads(), 20)
        wait_for("the loading state to end", lambda: self.p.wd.run(
            "return !document.querySelector('.pwa-loading') && !document.querySelector('.pwa-failed')"), 10)
        self.p.shot("26-frame-loaded")

    def notification_request_reaches_the_program(self):
        # The nested frame's request goes first: when the application's own one is listed, the
        # nested one would have been too.
        self.app.broadcast("nested-posts-to-top", NESTED_NOTIFICATION)
        wait_for("the nested frame's request", lambda: any(r.get("nested") and r.get("posted") for r in self.app.reports()), 10)
        time.sleep(0.5)
        self.app.broadcast("post-to-parent", NOTIFICATION)
        listed = wait_for("the request in list_notifications", lambda: [
            n for n in self.p.command("list_notifications")["items"] if n["title"] == NOTIFICATION["title"]], 10)
        assert len(listed) == 1, listed
        record = listed[0]
        assert (record["module"], record["body"], record["read"]) == ("mail", NOTIFICATION["body"], False), record
        titles = [n["title"] for n in self.p.command("list_notifications")["items"]]
        assert NESTED_NOTIFICATION["title"] not in titles, titles
        # The "mail" switch is on and do-not-disturb off: the desktop shows it too.
        shown = wait_for("the desktop notification", lambda: [
            n for n in self.notifications.received() if n["summary"] == NOTIFICATION["title"]], 10)
        assert shown[0]["body"] == NOTIFICATION["body"], shown
        assert record["delivered_natively"] is True, record

    def open_quillo_reaches_the_application(self):
        self.p.emit("norvane://open-quillo")
        received = wait_for("the message in the application", lambda: self.app.messages(), 10)
        assert received == [{"origin": PAGE_ORIGIN, "data": {"type": "norvane-desktop-open-quillo"},
                             "fromParent": True}], received

    def side_panel_opens_and_closes(self):
        self.p.open_panel("notifications")
        self.p.wait_text(".pwa-panel-header h2", lambda t: t != "")
        self.p.wait_text(".notification-row strong", NOTIFICATION["title"])
        unread = self.p.command("list_notifications")["unread_count"]
        self.p.wait_text(".notification-center h1", f"Notifications ({unread})")
        self.p.shot("26-panel-notifications")
        self.p.wd.click(self.p.elements("button[aria-label='Fermer le panneau']")[0])
        wait_for("the panel to close", lambda: not self.p.elements(".pwa-panel"), 5)
        self.p.open_panel("drive")
        self.p.wait_text(".pwa-panel h1", "Connexion")
        self.p.shot("26-panel-drive")
        # a click on the backdrop closes it too (the panel covers the right side)
        self.p.wd.click(self.p.elements(".pwa-panel-backdrop")[0])
        wait_for("the panel to close", lambda: not self.p.elements(".pwa-panel"), 5)

    def failed_card_when_the_application_goes_down(self):
        self.app.down()
        before = len(self.app.requests())
        self.p.emit("norvane://reload")
        self.card_at_once()
        self.p.shot("26-failed-card")
        assert len(self.app.requests()) == before
        # Back up: "Réessayer" loads the application again and the card goes.
        self.app.up()
        self.p.press_on_failed_card("Réessayer")
        wait_for("the card to go", lambda: not self.p.elements(".pwa-failed"), 20)
        wait_for("the application loaded again", lambda: len(self.app.loads()) >= 2, 20)

    def failed_card_when_the_application_is_down_from_the_start(self):
        # A user without the network: the frame fails before the page has subscribed to
        # anything, and the card must still come well before the page's two-minute watch.
        self.p.stop()
        self.app.down()
        self.p.start()
        self.card_at_once()
        self.p.shot("26-failed-card-at-start")
        self.p.press_on_failed_card("Diagnostic Drive")
        self.p.wait_text(".pwa-panel h1", "Connexion")
        self.p.shot("26-failed-card-diagnostic-drive")

    def module_window_fails_as_fast(self):
        # The Mail module window opened while the application is still down: its page hears of
        # its own frame's failure from the program, as the main window's does.
        main = self.p.wd.handle()
        before = set(self.p.wd.handles())
        started = time.monotonic()
        subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", OBJECT_PATH, "--method",
                        "org.gtk.Actions.Activate", "menu.norvane.window.mail", "[]", "{}"],
                       check=True, capture_output=True)
        (mail,) = wait_for("the mail window", lambda: list(set(self.p.wd.handles()) - before), 20)
        self.p.wd.switch_to(mail)
        try:
            self.p.wait_page()
            src = self.p.wd.run("return document.querySelector('.pwa-root-frame').src")
            assert src == self.app.origin + "/emails?desktopWindow=1", src
            self.card_at_once()
            elapsed = time.monotonic() - started
            print(f"     the mail window's failed card after {elapsed:.1f} s")
            assert elapsed < 60, f"{elapsed:.0f} s: the page's own watch, not the program's word"
            self.p.shot("26-module-window-failed-card")
            # What the module window may follow is its own frame, nothing else.
            refused = self.p.invoke("plugin:event|listen", {"event": "norvane://navigate"})
            assert refused == {"ok": False, "value": "Command plugin:event|listen not allowed by ACL"}, refused
            # Its card's "Ouvrir dans le navigateur" reaches the opener, whose own scope still holds.
            outside = self.p.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"})
            assert outside == {"ok": False, "value": "Not allowed to open url file:///etc/passwd"}, outside
        finally:
            self.p.wd.switch_to(main)

    def card_at_once(self):
        """The program reports the refused connection within milliseconds; 15 s leaves room for a
        loaded machine and is far below the page's two-minute watch."""
        self.p.wait_text(".pwa-failed h1", "Impossible d'afficher Norvane", timeout=15)
        self.p.wait_text(".pwa-failed p", "Norvane web ne répond pas. Le Drive local reste consultable et la "
                                          "synchronisation reprendra dès que possible.")
        self.p.wait_text(".pwa-failed-summary dt", "À envoyer")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--web-app-origin", required=True)
    parser.add_argument("--notify-service", required=True)
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()
    found = re.fullmatch(r"http://127\.0\.0\.1:(\d+)", opts.web_app_origin)
    if not found:
        print(f"FAIL this build's page frames {opts.web_app_origin or 'the hosted application'}: configure the "
              "test build with -DNORVANE_TEST_WEB_APP_ORIGIN=http://127.0.0.1:PORT so it frames a local one")
        return 1

    scratch = os.environ["NORVANE_SESSION_DIR"]
    log = os.path.join(scratch, "program.log")
    app = FakeWebApp(int(found.group(1)))
    app.hold()
    notifications = FakeNotifications(opts.notify_service, os.path.join(scratch, "notifications.jsonl"))
    checks = Checks()
    program = Program(opts.program, log, opts.out)
    try:
        program.start()
        c = FrameChecks(program, app, notifications)
        checks.check("loading state, then the application in the frame", c.loading_then_loaded)
        checks.check("a notification request of the application reaches the program",
                     c.notification_request_reaches_the_program)
        checks.check("norvane://open-quillo reaches the application", c.open_quillo_reaches_the_application)
        checks.check("side panel opens and closes", c.side_panel_opens_and_closes)
        checks.check("failed card as soon as the application goes down, gone after Réessayer",
                     c.failed_card_when_the_application_goes_down)
        checks.check("failed card at once when the application is down from the start",
                     c.failed_card_when_the_application_is_down_from_the_start)
        checks.check("a module window opened while the application is down shows its failed card as fast",
                     c.module_window_fails_as_fast)
    finally:
        program.stop()
        notifications.stop()
        app.release()
    return checks.result(log, os.path.join(opts.out, "logs-frame"))


if __name__ == "__main__":
    sys.exit(main())
