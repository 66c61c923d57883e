#!/usr/bin/env python3
"""The main window's top frame stays on the program's page, and its page hears at once when a
frame of the framed origins cannot load: checked on the real program, driven by WebKitWebDriver
inside a private desktop session (testing/gui/run-in-session.sh).

A loopback "remote" server records every request it gets. Top-level navigations that the window
refuses (by the page, or by a framed document after a click: a GET with its query, a form POST
with a password) must never reach it; documents that need no request (about:blank) must not take
the page's place; the framed documents themselves, their own links and their nested frames of
other origins keep working. A frame whose port refuses connections, or whose server answers 502,
brings "norvane://frame-load-failed" within a second; the page's "Réessayer", which replaces a
frame still loading, brings none. The last check needs a build whose page frames a loopback test
application (NORVANE_TEST_WEB_APP_ORIGIN), and fails, saying so, without one.

A download from the framed application never replaces or removes a file, under any name the engine
uses: one the user clicks, whose name is taken in the download folder, lands beside it under a free
name, whatever its type; one a script starts is refused. A click allows what its own navigation
becomes (its redirects included) and nothing else: a hidden frame of another origin that redirects
to an attachment after an ordinary click saves nothing, at once or later, and a click on an in-page
anchor, which loads nothing, lets nothing of the document's own address be saved afterwards. A link put in the
download's way is never written through, a download that fails leaves nothing behind, a download
the user clicked that is refused (a download folder other accounts may write) or fails is told to
him on the desktop and in the notification centre while one no click asked for is not, and the
private folder of a download whose program ended is removed at the next start (not a link of such
a name, nor a folder of the user given such a name by someone who may rename in the download
folder: it stays whole through the start and the downloads, reported once).

The main window stays the main window: the framed application taking the top to the program's own
page with another query ("?desktopWindow=1", which the page reads as a module window's), by script
or by a link to the top, changes nothing, and the next start, whose framed application does so as
it loads, still runs the silent update check against a loopback test feed.

Usage: navigation_guard_test.py --program PATH --web-app-origin ORIGIN --openssl PATH --notify-service PATH --out DIR
"""
import argparse
import http.server
import os
import re
import shutil
import stat
import subprocess
import sys
import threading
import time
import urllib.parse

from webdriver_session import (PAGE_ORIGIN, Checks, FakeNotifications, Program, QuietHandler, free_port, wait_for,
                               wait_for_quietly)
from webdriver_webapp import DOWNLOAD_BODY, FakeWebApp

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
DOWNLOADS = os.path.join(os.environ.get("HOME", "/nonexistent"), "Téléchargements")

FRAME = """<!doctype html><html><body style="margin:0">
<a id="top-link" href="{remote}/top-from-frame?q=secret" target="_top">top</a>
<a id="blank-link" href="about:blank" target="_top">blank</a>
<a id="inner-link" href="{remote}/inner">inner</a>
<form id="top-form" method="POST" action="{remote}/post" target="_top">
  <input name="password" type="password" value="mot-de-passe-saisi"><button id="send" type="submit">send</button>
</form>
<iframe id="nested" src="{other}/nested"></iframe>
</body></html>"""


class Remote:
    """A loopback server of its own origin that records every request."""

    def __init__(self, other_origin=""):
        self.port = free_port()
        self.origin = f"http://127.0.0.1:{self.port}"
        self._seen = []
        self._lock = threading.Lock()
        remote = self

        class Handler(QuietHandler):
            def _record(self, body=b""):
                with remote._lock:
                    remote._seen.append((self.command, self.path, body.decode(errors="replace")))

            def do_GET(self):
                self._record()
                if self.path.startswith("/redir?"):
                    self.send_response(302)
                    self.send_header("Location", urllib.parse.parse_qs(self.path.split("?", 1)[1])["to"][0])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if self.path.startswith("/502"):
                    return self.answer(502, b"<p>passerelle en panne</p>")
                if self.path.startswith("/frame.html"):
                    page = FRAME.format(remote=remote.origin, other=other_origin)
                    return self.answer(200, page.encode())
                self.answer(200, b"<p>" + self.path.encode() + b"</p>")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                self._record(self.rfile.read(length))
                self.answer(200, b"posted")


        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def seen(self):
        with self._lock:
            return list(self._seen)

    def paths(self):
        return [path for _, path, _ in self.seen()]

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


class TestFeed:
    """The update feed of the test build: feed_server.py over an empty folder, counting requests
    (its answers do not matter: a silent check that fails says nothing)."""

    def __init__(self, root, openssl):
        self.root = root
        os.makedirs(root, exist_ok=True)
        server = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "update", "feed_server.py")
        self.proc = subprocess.Popen([sys.executable, server, root, "--openssl", openssl], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        port, ca = self.proc.stdout.readline().strip().split(" ")
        self.env = {"NORVANE_TEST_UPDATE_FEED": f"https://127.0.0.1:{port.split('=', 1)[1]}/latest.json",
                    "NORVANE_TEST_UPDATE_CA": ca.split("=", 1)[1]}

    def checks(self):
        path = os.path.join(self.root, "requests.log")
        if not os.path.exists(path):
            return 0
        with open(path) as f:
            return sum(1 for line in f if line.strip() == "/latest.json")

    def stop(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait(10)


class GuardChecks:
    def __init__(self, program, remote, other, app, feed=None, notifications=None):
        self.p = program
        self.remote = remote
        self.other = other
        self.app = app
        self.feed = feed
        self.notifications = notifications

    @property
    def wd(self):
        return self.p.wd

    # -- helpers

    def on_the_page(self):
        """The window shows the program's page again, with a working bridge."""
        wait_for("the program's page", lambda: self.wd.run(
            "return document.readyState === 'complete' && !!window.__NORVANE__ ? location.href : null") or None, 20)
        href = self.wd.run("return location.href")
        assert href.startswith(PAGE_ORIGIN + "/index.html"), href
        assert self.p.invoke("plugin:app|version")["ok"]

    def listen_frame_failures(self):
        self.wd.run_async("""
const done = arguments[arguments.length - 1];
window.__failures = [];
if (window.__listening) { done(true); return; }
window.__listening = true;
window.__NORVANE__.listen("norvane://frame-load-failed",
  (p) => window.__failures.push({at: performance.now(), payload: p})).then(() => done(true));""")

    def failures(self):
        return self.wd.run("return window.__failures")

    def add_frame(self, src):
        """Puts a frame in the page (loopback frames are allowed in test builds); answers when."""
        return self.wd.run("""
document.querySelectorAll('iframe.guard-test').forEach((f) => f.remove());
const f = document.createElement('iframe');
f.className = 'guard-test';
f.style.cssText = 'position: fixed; left: 0; top: 0; width: 480px; height: 320px; z-index: 2147483647; '
  + 'background: #fff';
f.src = arguments[0];
document.body.appendChild(f);
return performance.now();""", src)

    def into_frame(self):
        frame = wait_for("the test frame", lambda: next(iter(self.p.elements("iframe.guard-test")), None), 10)
        self.wd.request("POST", self.wd._s("/frame"), {"id": {ELEMENT: frame}})

    def out_of_frame(self):
        self.wd.request("POST", self.wd._s("/frame"), {"id": None})

    def click_in_frame(self, css):
        """Clicks, as the user would, an element of a framed document of the remote origin; the
        page is marked first, so a page loaded again afterwards shows."""
        self.wd.run("window.__marked = true;")
        before = self.remote.paths().count("/frame.html")
        self.add_frame(self.remote.origin + "/frame.html")
        wait_for("the framed document", lambda: self.remote.paths().count("/frame.html") > before, 10)
        self.into_frame()
        try:
            element = wait_for(css, lambda: next(iter(self.wd.find("css selector", css)), None), 10)
            self.wd.click(element)
        finally:
            self.out_of_frame()

    def page_was_loaded_again(self):
        wait_for("the page loaded again", lambda: self.wd.run(
            "return document.readyState === 'complete' && window.__marked === undefined"), 10)

    # -- refused top-level navigations

    def page_cannot_leave_with_a_query(self):
        self.wd.run("location.href = arguments[0] + '/top?q=secret';", self.remote.origin)
        time.sleep(1.5)
        assert not [p for p in self.remote.paths() if p.startswith("/top")], self.remote.seen()
        self.on_the_page()

    def framed_clicks_to_the_top_send_nothing(self):
        # A link to the top with a query, and a form posted to the top with a typed password.
        for css, sent in (("#top-link", lambda s: s[1].startswith("/top-from-frame")),
                          ("#send", lambda s: s[0] == "POST")):
            self.click_in_frame(css)
            time.sleep(1.5)
            assert self.wd.run("return window.__marked === true"), f"{css}: the page changed"
            assert not [s for s in self.remote.seen() if sent(s)], (css, self.remote.seen())
            self.on_the_page()

    def page_form_posts_nowhere(self):
        self.wd.run("""
const form = document.createElement('form');
form.method = 'POST'; form.action = arguments[0] + '/post';
const field = document.createElement('input');
field.name = 'password'; field.value = 'mot-de-passe-saisi';
form.appendChild(field); document.body.appendChild(form); form.submit();""", self.remote.origin)
        time.sleep(1.5)
        assert not [s for s in self.remote.seen() if s[0] == "POST"], self.remote.seen()
        self.on_the_page()

    def blank_page_by_the_page_comes_back(self):
        self.wd.run("window.__marked = true; location.href = 'about:blank';")
        self.page_was_loaded_again()
        self.on_the_page()

    def blank_page_by_the_framed_document_comes_back(self):
        self.click_in_frame("#blank-link")
        self.page_was_loaded_again()
        self.on_the_page()

    def framed_documents_keep_working(self):
        before = len(self.remote.paths())
        self.add_frame(self.remote.origin + "/frame.html")
        wait_for("the nested frame of another origin", lambda: "/nested" in [p for _, p, _ in self.other.seen()], 10)
        self.into_frame()
        try:
            self.wd.click(wait_for("#inner-link", lambda: next(iter(self.wd.find("css selector", "#inner-link")), None),
                                   10))
            wait_for("the framed document's own link", lambda: "/inner" in self.remote.paths()[before:], 10)
            text = wait_for("the frame's new document", lambda: self.wd.run(
                "return document.body && document.body.textContent.includes('/inner') ? location.href : null"), 10)
        finally:
            self.out_of_frame()
        assert text == self.remote.origin + "/inner", text
        self.on_the_page()

    # -- the frame's failures

    def refused_connection_is_reported_within_a_second(self):
        self.listen_frame_failures()
        closed = f"http://127.0.0.1:{free_port()}/app"
        started = self.add_frame(closed)
        failures = wait_for("norvane://frame-load-failed", self.failures, 5)
        assert len(failures) == 1, failures
        assert failures[0]["payload"]["url"] == closed, failures
        assert "refused" in failures[0]["payload"]["reason"].lower(), failures
        assert failures[0]["at"] - started < 1000, failures
        print(f"     refused connection: {failures[0]['payload']} after {failures[0]['at'] - started:.0f} ms")

    def server_error_is_reported(self):
        self.listen_frame_failures()
        url = self.remote.origin + "/502"
        started = self.add_frame(url)
        failures = wait_for("norvane://frame-load-failed", self.failures, 5)
        assert failures[0]["payload"] == {"url": url, "reason": "HTTP 502 Bad Gateway"}, failures
        assert failures[0]["at"] - started < 1000, failures
        time.sleep(0.5)
        assert len(self.failures()) == 1, self.failures()

    def working_frames_are_not_reported(self):
        self.listen_frame_failures()
        self.add_frame(self.remote.origin + "/frame.html")
        wait_for("the nested frame", lambda: "/nested" in [p for _, p, _ in self.other.seen()], 10)
        time.sleep(1.0)
        assert self.failures() == [], self.failures()

    def retry_of_a_loading_frame_is_not_reported(self):
        self.listen_frame_failures()
        self.app.hold()
        held = len(self.app.requests())
        self.p.emit("norvane://reload")
        wait_for("the application's document to be asked for", lambda: len(self.app.requests()) > held, 10)
        # The page shows its card while the frame still loads; its retry replaces that frame.
        self.p.emit("norvane://frame-load-failed", {"url": self.app.origin + "/", "reason": "test"})
        self.p.press_on_failed_card("Réessayer")
        wait_for("the new frame's request", lambda: len(self.app.requests()) > held + 1, 10)
        time.sleep(1.5)
        failures = self.failures()
        assert [f["payload"]["reason"] for f in failures] == ["test"], failures
        self.app.release()


    # -- downloads

    def ran(self, kind):
        return sum(1 for r in self.app.reports() if r.get("ran") == kind)

    def until_ran(self, kind, data):
        """Has the framed application run a command: sent again until it has (a document that
        loads meanwhile only runs the commands sent after its first poll)."""
        before = self.ran(kind)

        def sent():
            if self.ran(kind) > before:
                return True
            self.app.broadcast(kind, data)
            return wait_for_quietly(lambda: self.ran(kind) > before, 1)
        wait_for(f"the framed application to run {kind}", sent, 30, step=0)

    def into_the_application(self):
        # The test frames of the checks before lie over the application's; a click must reach it.
        self.wd.run("document.querySelectorAll('iframe.guard-test').forEach((f) => f.remove());")
        frame = wait_for("the framed application", lambda: next(iter(self.p.elements("iframe.pwa-root-frame")), None),
                         10)
        self.wd.request("POST", self.wd._s("/frame"), {"id": {ELEMENT: frame}})

    def click_in_application(self, css):
        self.into_the_application()
        try:
            self.wd.click(wait_for(css, lambda: next(iter(self.wd.find("css selector", css)), None), 10))
        finally:
            self.out_of_frame()

    def click_link(self, element_id, href):
        """The framed application shows a link (no download attribute) and the user clicks it."""
        self.until_ran("link", {"id": element_id, "href": href})
        self.click_in_application("#" + element_id)

    def served(self, path):
        wait_for(f"the test application to answer {path}", lambda: path in self.app.requests(), 20)

    def saved(self, name):
        wait_for(f"{name} in the download folder", lambda: read_bytes(os.path.join(DOWNLOADS, name)) == DOWNLOAD_BODY,
                 30)

    def told(self, name):
        """The bodies of the desktop's notices about a download of `name` that was not saved."""
        return [n["body"] for n in self.notifications.received()
                if n["summary"] == NOT_SAVED_TITLE and f"« {name} »" in n["body"]]

    def leftovers_of_an_ended_download_are_gone(self):
        assert not os.path.lexists(LEFTOVER), os.listdir(LEFTOVER)
        assert os.readlink(LOOK_ALIKE) == KEPT, LOOK_ALIKE
        assert os.listdir(KEPT) == ["garde.txt"], os.listdir(KEPT)
        assert "by a download that never ended" in read_text(self.p.log_path)
        user_folders_are_whole(self.p.log_path)

    def user_folders_stay_whole_through_downloads(self):
        assert "download saved as" in read_text(self.p.log_path), "no download was saved"
        user_folders_are_whole(self.p.log_path)

    def download_never_replaces_a_file(self):
        empty_downloads()
        existing = os.path.join(DOWNLOADS, "Rapport annuel.pdf")
        mine = b"%PDF-1.4\n% le rapport annuel de l'utilisateur, unique exemplaire\n"
        write_bytes(existing, mine)
        # A download the framed application starts by itself is refused.
        self.until_ran("download-by-script", "/f?by=script")
        wait_for("the refusal of the script's download", lambda: "download refused: no click of the user started it"
                 in read_text(self.p.log_path), 20)
        # Refused with the log line only: a page cannot fill the user's notices.
        assert [n for n in self.notifications.received() if n["summary"] == NOT_SAVED_TITLE] == [], \
            self.notifications.received()
        # The user's click: saved beside the existing file, which stays as it was.
        self.until_ran("download-link", "/f?by=user")
        self.click_in_application("#download-link")
        self.saved("Rapport annuel (1).pdf")
        assert read_bytes(existing) == mine, "the user's file changed"
        assert listing() == ["Rapport annuel (1).pdf", "Rapport annuel.pdf"], listing()

    def a_click_allows_only_its_own_navigation(self):
        empty_downloads()

        def hidden_frame(n):
            # Another origin, no gesture: a redirect to an attachment of the application.
            target = f"{self.app.origin}/att/cache.pdf?n={n}"
            self.until_ran("hidden-frame", f"{self.other.origin}/redir?to={urllib.parse.quote(target, safe='')}")
            self.served(f"/att/cache.pdf?n={n}")

        # An ordinary link, clicked: the application's next document, no download.
        self.click_link("plain-link", "/?apres-clic")
        wait_for("the clicked document", lambda: "/?apres-clic" in self.app.loads(), 20)
        hidden_frame(1)
        time.sleep(2)
        assert listing() == [], listing()
        time.sleep(5)
        hidden_frame(2)
        time.sleep(2)
        assert listing() == [], listing()
        # The click's own navigation, redirected by another origin to an attachment, is saved.
        target = urllib.parse.quote(f"{self.app.origin}/att/Suivi.pdf", safe="")
        self.click_link("redirected", f"{self.other.origin}/redir?to={target}")
        self.saved("Suivi.pdf")
        assert listing() == ["Suivi.pdf"], listing()

    def an_in_page_anchor_allows_no_download(self):
        """A click on an in-page anchor loads nothing: the application's own document answered
        afterwards as an attachment (its reload by script, a hidden frame of its address, a link
        to it clicked by script) is not saved; an ordinary clicked download still is."""
        empty_downloads()
        page = self.app.loads()[-1]
        address = self.app.origin + page

        def outcomes():
            log = read_text(self.p.log_path)
            return (log.count("that no click asked for"), log.count("download refused: no click of the user"),
                    log.count("download saved as mise-a-jour.sh"))
        saved = []
        try:
            for n, (kind, data) in enumerate((("reload", None), ("hidden-frame", address),
                                              ("download-by-script", address))):
                self.click_link(f"conditions-{n}", "#conditions")
                before = outcomes()
                self.app.attach_document(page, "mise-a-jour.sh")
                self.until_ran(kind, data)
                # Either the program's refusal or the saved file: the listing says which.
                wait_for(f"the answer to the {kind} to be decided",
                         lambda: any(now > then for now, then in zip(outcomes(), before)), 30)
                self.app.attach_document(page, None)
                time.sleep(1)
                if listing():
                    saved.append((kind, listing()))
                    empty_downloads()
        finally:
            self.app.attach_document(page, None)
        assert saved == [], saved
        self.until_ran("download-link", "/f?by=user")
        self.click_in_application("#download-link")
        self.saved("Rapport annuel.pdf")
        assert listing() == ["Rapport annuel.pdf"], listing()

    def a_clicked_file_of_any_type_is_saved(self):
        empty_downloads()
        self.click_link("archive", "/att/archive.zip?type=application/octet-stream")
        self.saved("archive.zip")
        assert listing() == ["archive.zip"], listing()

    def names_the_engine_uses_are_left_alone(self):
        empty_downloads()
        draft = os.path.join(DOWNLOADS, "report.pdf.wkdownload")
        backup = draft + "~"
        write_bytes(draft, b"brouillon de l'utilisateur")
        write_bytes(backup, b"copie de l'utilisateur")
        victim = victim_file()
        planted = os.path.join(DOWNLOADS, "notes.txt.wkdownload")
        os.symlink(victim, planted)
        self.click_link("report", "/att/report.pdf")
        self.saved("report.pdf")
        self.click_link("notes", "/att/notes.txt?type=text/plain")
        self.saved("notes.txt")
        assert read_bytes(draft) == b"brouillon de l'utilisateur", read_bytes(draft)
        assert read_bytes(backup) == b"copie de l'utilisateur", read_bytes(backup)
        assert read_bytes(victim) == VICTIM, read_bytes(victim)
        assert os.readlink(planted) == victim
        assert listing() == ["notes.txt", "notes.txt.wkdownload", "report.pdf", "report.pdf.wkdownload",
                             "report.pdf.wkdownload~"], listing()

    def a_link_put_in_the_way_is_not_written_through(self):
        empty_downloads()
        victim = victim_file()
        self.app.hold_attachments()
        try:
            self.click_link("held", "/att/suivi.txt?type=text/plain")
            self.served("/att/suivi.txt?type=text/plain")
            # The download has its destination once its answer's headers are in: then the name it
            # was meant for becomes a link to another file of the user.
            wait_for("the download's destination", listing, 20)
            time.sleep(1)
            name = os.path.join(DOWNLOADS, "suivi.txt")
            if os.path.lexists(name):
                os.remove(name)
            os.symlink(victim, name)
        finally:
            self.app.release_attachments()
        self.saved("suivi (1).txt")
        assert read_bytes(victim) == VICTIM, read_bytes(victim)
        assert os.readlink(name) == victim
        assert listing() == ["suivi (1).txt", "suivi.txt"], listing()

    def a_failed_download_leaves_nothing(self):
        empty_downloads()
        self.click_link("missing", "/att/Facture%202026.pdf?status=404")
        self.served("/att/Facture%202026.pdf?status=404")
        time.sleep(2)
        wait_for("an empty download folder", lambda: listing() == [], 10)
        told = wait_for("the notice of the failed download", lambda: self.told("Facture 2026.pdf"), 20)
        assert told == [NOT_SAVED_BODY.format(name="Facture 2026.pdf", why="le transfert a échoué")], told
        self.click_link("found", "/att/Facture%202026.pdf")
        self.saved("Facture 2026.pdf")
        assert listing() == ["Facture 2026.pdf"], listing()

    def a_refused_download_is_told(self):
        """A download folder that other accounts may write takes no download: the user's click
        saves nothing, leaves nothing, and he is told which file was not saved and why, on the
        desktop and in the notification centre, as it draws it."""
        empty_downloads()
        os.chmod(DOWNLOADS, 0o777)
        try:
            self.click_link("refused", "/att/rapport.pdf")
            told = wait_for("the notice of the refused download", lambda: self.told("rapport.pdf"), 30)
        finally:
            os.chmod(DOWNLOADS, 0o755)
        body = NOT_SAVED_BODY.format(name="rapport.pdf",
                                     why="d'autres comptes peuvent modifier le dossier des téléchargements")
        assert told == [body], told
        assert listing() == [], listing()
        items = self.p.command("list_notifications")["items"]
        assert (items[0]["module"], items[0]["title"], items[0]["body"]) == ("system", NOT_SAVED_TITLE, body), items
        self.p.open_panel("notifications")
        wait_for("the notice in the notification centre",
                 lambda: NOT_SAVED_TITLE in self.p.texts(".notification-row strong"), 10)
        assert any(body in t for t in self.p.texts(".notification-row")), self.p.texts(".notification-row")
        self.p.shot("40-download-not-saved")
        self.wd.click(self.p.elements("button.pwa-panel-close")[0])
        wait_for("the side panel closed",
                 lambda: self.wd.run("return document.querySelector('.pwa-panel') === null"), 10)
        # With the folder the user's alone again, the same click saves the file.
        self.click_link("accepted", "/att/rapport.pdf")
        self.saved("rapport.pdf")
        assert listing() == ["rapport.pdf"], listing()

    # -- the main window stays the main window

    def still_the_main_page(self):
        """The main window keeps the very document it had: the marked page at its own address."""
        assert self.wd.run("return window.__marked === true"), "the main window's page was replaced"
        assert self.wd.run("return location.href") == PAGE_ORIGIN + "/index.html", self.wd.run("return location.href")

    def framed_application_cannot_make_the_main_window_another(self):
        target = PAGE_ORIGIN + "/index.html?desktopWindow=1"
        wait_for("the first start's silent update check", lambda: self.feed.checks() >= 1, 30)
        # By script: the frame takes the top to the program's page with another query.
        self.wd.run("window.__marked = true;")
        self.until_ran("navigate-top", target)
        time.sleep(1.5)
        self.still_the_main_page()
        # By a link to the top, clicked as a user would.
        self.until_ran("top-link", target)
        self.click_in_application("#top-link")
        time.sleep(1.5)
        self.still_the_main_page()
        # The next start: the application takes the top as soon as it loads; the main window's
        # page still runs its update steps.
        self.app.take_top(target)
        before = self.feed.checks()
        loads = len(self.app.loads())
        self.p.stop()
        self.p.start()
        wait_for("the framed application's load", lambda: len(self.app.loads()) > loads, 30)
        wait_for("the next start's silent update check", lambda: self.feed.checks() > before, 30)
        self.wd.run("window.__marked = true;")
        self.still_the_main_page()
        assert self.ran("take-top"), self.app.reports()


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


VICTIM = b"un autre fichier de l'utilisateur\n"
NOT_SAVED_TITLE = "Téléchargement non enregistré"
NOT_SAVED_BODY = "Le téléchargement de « {name} » n'a pas été enregistré : {why}."


def victim_file():
    path = os.path.join(os.environ["HOME"], "victim.txt")
    write_bytes(path, VICTIM)
    return path


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def listing():
    return sorted(name for name in os.listdir(DOWNLOADS) if os.path.join(DOWNLOADS, name) not in USER_FOLDERS)


def empty_downloads():
    for name in listing():
        path = os.path.join(DOWNLOADS, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def set_download_folder():
    """The session's XDG download folder, as a desktop's user-dirs.dirs names it."""
    os.makedirs(DOWNLOADS, exist_ok=True)
    config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.environ["HOME"], ".config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "user-dirs.dirs"), "w", encoding="utf-8") as f:
        f.write(f'XDG_DOWNLOAD_DIR="{DOWNLOADS}"\n')


LEFTOVER = os.path.join(DOWNLOADS, ".norvane-download-0b7e3c1a-5f2d-4c8e-9a41-2d6f0e8b9c17")
LOOK_ALIKE = os.path.join(DOWNLOADS, ".norvane-download-1c8f4d2b-6a3e-4d9f-8b52-3e7a1f9cad28")
KEPT = os.path.join(os.environ.get("HOME", "/nonexistent"), "gardé")
# Two of the user's folders that a member of a group allowed to write in the download folder
# renamed to a private folder's name: the pictures (0755) and a document in a folder of the user's
# own mode (0700). They stay for the whole run: listing() and empty_downloads() leave them out.
USER_FOLDERS = {
    os.path.join(DOWNLOADS, ".norvane-download-5b1e2a3c-4d5e-4f60-8a7b-9c0d1e2f3a4b"):
        (0o755, {"IMG_0001.jpg": b"\xff\xd8\xff\xe0 vacances 1", "IMG_0002.jpg": b"\xff\xd8\xff\xe0 vacances 2"}),
    os.path.join(DOWNLOADS, ".norvane-download-7d3a4c5e-6f70-4b82-8c9d-1e2f3a4b5c6d"):
        (0o700, {"Contrat.pdf": b"%PDF-1.4\n% le contrat de l'utilisateur\n"}),
}


def plant_leftovers():
    """Before the first start: the private folder that a download left when its program ended,
    with its partial file, a link of such a name to a folder of the user, and the user's folders
    renamed to such names."""
    os.makedirs(LEFTOVER)
    os.chmod(LEFTOVER, 0o700)
    write_bytes(os.path.join(LEFTOVER, "4d2c1b0a-9e8f-4a7b-8c6d-5e4f3a2b1c0d.wkdownload"), "partiel".encode())
    os.makedirs(KEPT)
    write_bytes(os.path.join(KEPT, "garde.txt"), "à l'utilisateur".encode())
    os.symlink(KEPT, LOOK_ALIKE)
    for folder, (mode, files) in USER_FOLDERS.items():
        os.makedirs(folder)
        for name, data in files.items():
            write_bytes(os.path.join(folder, name), data)
        os.chmod(folder, mode)


def user_folders_are_whole(log_path):
    """Every file of the user's folders of a private folder's name is there, and the log says
    once that each folder was left as it is."""
    log = read_text(log_path).splitlines()
    for folder, (mode, files) in USER_FOLDERS.items():
        st = os.lstat(folder)
        assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == mode, (folder, oct(st.st_mode))
        assert sorted(os.listdir(folder)) == sorted(files), os.listdir(folder)
        for name, data in files.items():
            assert read_bytes(os.path.join(folder, name)) == data, name
        reports = [line for line in log if os.path.basename(folder) in line]
        assert len(reports) == 1 and "left as it is" in reports[0], reports


def no_test_application(opts):
    raise AssertionError(f"this build's page frames {opts.web_app_origin or 'the hosted application'}: configure the "
                         "test build with -DNORVANE_TEST_WEB_APP_ORIGIN=http://127.0.0.1:PORT")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--web-app-origin", default="")
    parser.add_argument("--openssl", required=True)
    parser.add_argument("--notify-service", required=True)
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()
    scratch = os.environ["NORVANE_SESSION_DIR"]
    log = os.path.join(scratch, "program.log")

    found = re.fullmatch(r"http://127\.0\.0\.1:(\d+)", opts.web_app_origin or "")
    app = FakeWebApp(int(found.group(1))) if found else None
    other = Remote()
    remote = Remote(other.origin)
    checks = Checks()
    set_download_folder()
    plant_leftovers()
    feed = TestFeed(os.path.join(scratch, "feed"), opts.openssl)
    notifications = FakeNotifications(opts.notify_service, os.path.join(scratch, "notifications.jsonl"))
    program = Program(opts.program, log, opts.out, feed.env)
    try:
        program.start()
        c = GuardChecks(program, remote, other, app, feed, notifications)
        checks.check("the page cannot leave for a remote address; the request is never sent",
                     c.page_cannot_leave_with_a_query)
        checks.check("a framed link or form to the top sends nothing", c.framed_clicks_to_the_top_send_nothing)
        checks.check("a form of the page posts nowhere", c.page_form_posts_nowhere)
        checks.check("about:blank by the page gives the page back", c.blank_page_by_the_page_comes_back)
        checks.check("about:blank by a framed document gives the page back",
                     c.blank_page_by_the_framed_document_comes_back)
        checks.check("framed documents, their links and nested frames keep working", c.framed_documents_keep_working)
        checks.check("a frame whose port refuses connections is reported within a second",
                     c.refused_connection_is_reported_within_a_second)
        checks.check("a frame answered 502 is reported", c.server_error_is_reported)
        checks.check("working frames are not reported", c.working_frames_are_not_reported)
        checks.check("the private folder a download left when its program ended is gone at the start; a link of "
                     "its kind of name and the user's folders given such names stay",
                     c.leftovers_of_an_ended_download_are_gone)
        for name, check in (
                ("a clicked download lands beside a file of its name, untouched; a script's is refused",
                 c.download_never_replaces_a_file),
                ("an ordinary click lets no hidden frame's redirect download, at once or later; the click's own "
                 "redirected download is saved", c.a_click_allows_only_its_own_navigation),
                ("a click on an in-page anchor lets the document's reload, a hidden frame of its address or a "
                 "script's link to it save nothing; a clicked download is still saved",
                 c.an_in_page_anchor_allows_no_download),
                ("a clicked file of a type the engine cannot show is saved", c.a_clicked_file_of_any_type_is_saved),
                ("the engine's own names in the download folder, files or links, are left alone",
                 c.names_the_engine_uses_are_left_alone),
                ("a link put at the download's name while it downloads is not written through",
                 c.a_link_put_in_the_way_is_not_written_through),
                ("a download that fails leaves nothing, takes no name from the next, and is told",
                 c.a_failed_download_leaves_nothing),
                ("a download folder others may write saves nothing, leaves nothing, and the user is told which "
                 "file and why", c.a_refused_download_is_told),
                ("the user's folders of a private folder's name are whole after the downloads, reported once",
                 c.user_folders_stay_whole_through_downloads)):
            checks.check(name, check if app else lambda: no_test_application(opts))
        checks.check("Réessayer on a frame still loading is not reported",
                     c.retry_of_a_loading_frame_is_not_reported if app else lambda: no_test_application(opts))
        checks.check("the framed application cannot make the main window another; the next start checks for updates",
                     c.framed_application_cannot_make_the_main_window_another if app
                     else lambda: no_test_application(opts))
    finally:
        program.stop()
        feed.stop()
        notifications.stop()
        remote.stop()
        other.stop()
        if app:
            app.release()
    return checks.result(log)


if __name__ == "__main__":
    sys.exit(main())
