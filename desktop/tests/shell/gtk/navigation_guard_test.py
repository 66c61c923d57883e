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

Usage: navigation_guard_test.py --program PATH --web-app-origin ORIGIN --out DIR
"""
import argparse
import http.server
import os
import re
import sys
import threading
import time

from webdriver_session import PAGE_ORIGIN, Checks, Program, QuietHandler, free_port, wait_for
from webdriver_webapp import FakeWebApp

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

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


class GuardChecks:
    def __init__(self, program, remote, other, app):
        self.p = program
        self.wd = program.wd
        self.remote = remote
        self.other = other
        self.app = app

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


def no_test_application(opts):
    raise AssertionError(f"this build's page frames {opts.web_app_origin or 'the hosted application'}: configure the "
                         "test build with -DNORVANE_TEST_WEB_APP_ORIGIN=http://127.0.0.1:PORT")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--web-app-origin", default="")
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()
    scratch = os.environ["NORVANE_SESSION_DIR"]
    log = os.path.join(scratch, "program.log")

    found = re.fullmatch(r"http://127\.0\.0\.1:(\d+)", opts.web_app_origin or "")
    app = FakeWebApp(int(found.group(1))) if found else None
    other = Remote()
    remote = Remote(other.origin)
    checks = Checks()
    program = Program(opts.program, log, opts.out)
    try:
        program.start()
        c = GuardChecks(program, remote, other, app)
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
        checks.check("Réessayer on a frame still loading is not reported",
                     c.retry_of_a_loading_frame_is_not_reported if app else lambda: no_test_application(opts))
    finally:
        program.stop()
        remote.stop()
        other.stop()
        if app:
            app.release()
    return checks.result(log)


if __name__ == "__main__":
    sys.exit(main())
