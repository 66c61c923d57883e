#!/usr/bin/env python3
"""The real program, driven by WebKitWebDriver inside a private desktop session.

Runs under testing/gui/run-in-session.sh (Xvfb, D-Bus, keyring, fresh HOME). It starts
WebKitWebDriver, which starts the program (a test build: automation allowed), and checks what
only the real window can show: the page from the program's own scheme, the content security
policy, the page bridge and its allow-list, events, the navigation policy, a cross-origin frame
that cannot reach the bridge, the window's size and position, and that closing it hides it.
A screenshot of the window is saved in --out.

Usage: webdriver_test.py --program PATH --xwindow PATH --out DIR
"""
import argparse
import http.server
import json
import os
import subprocess
import sys
import threading
import time
import traceback
import urllib.request

from webdriver_session import APP_ID, INVOKE, QuietHandler, PAGE_ORIGIN, TITLE, WebDriver, bus_owner, children, free_port, \
    no_sanitizer_report, print_tail, wait_for, zombie


class Probe(QuietHandler):
    """A remote origin on loopback: serves a framed page and records every request."""

    seen = []
    lock = threading.Lock()

    FRAME = b"""<!doctype html><html><body>frame<script>
const report = {};
report.bridge = typeof window.__NORVANE__;
report.webkit = typeof window.webkit;
try { report.parentBridge = typeof window.parent.__NORVANE__; } catch (e) { report.parentBridge = "blocked"; }
try { window.top.dispatchEvent(new CustomEvent("norvane-bridge:call", {detail: JSON.stringify([1, "plugin:app|version", "{}"])})); report.topEvent = "sent"; }
catch (e) { report.topEvent = "blocked"; }
window.dispatchEvent(new CustomEvent("norvane-bridge:call", {detail: JSON.stringify([1, "get_config", "{}"])}));
fetch("/report?" + encodeURIComponent(JSON.stringify(report)));
</script></body></html>"""

    def do_GET(self):
        with Probe.lock:
            Probe.seen.append(self.path)
        body = Probe.FRAME if self.path.startswith("/frame.html") else b"probe"
        self.answer(200, body, "text/html" if self.path.startswith("/frame") else "text/plain")

    @classmethod
    def requests(cls):
        with cls.lock:
            return list(cls.seen)


class Checks:
    def __init__(self, wd, xwindow, probe_port, out):
        self.wd = wd
        self.xwindow = xwindow
        self.remote = f"http://127.0.0.1:{probe_port}"
        self.out = out
        self.failures = []

    def check(self, name, fn):
        try:
            fn()
            print(f"ok   {name}")
        except Exception as e:  # noqa: BLE001 - every failure is reported, the rest still runs
            self.failures.append(name)
            print(f"FAIL {name}: {e}")
            traceback.print_exc(limit=2)

    def x(self, *args):
        return subprocess.run([self.xwindow, *args], capture_output=True, text=True, check=True).stdout.strip()

    def invoke(self, name, args=None):
        return self.wd.run_async(INVOKE, name, args if args is not None else {})

    # -- the page

    def page_loads_from_own_scheme(self):
        href = wait_for("the page", lambda: self.wd.run(
            "return document.readyState === 'complete' && window.__NORVANE__ ? location.href : null"))
        assert href.startswith(PAGE_ORIGIN + "/index.html"), href
        assert self.wd.run("return document.title") == TITLE
        # the page's own script and stylesheet came from the scheme (not inline, not remote)
        scripts = self.wd.run("return [...document.scripts].map(s => s.src)")
        assert scripts and all(s.startswith(PAGE_ORIGIN + "/") for s in scripts), scripts
        assert self.wd.run("return document.getElementById('root').childElementCount") > 0, "the page did not render"

    def unknown_path_is_404(self):
        status = self.wd.run_async("""
const done = arguments[arguments.length - 1];
fetch('/no-such-file.js').then((r) => done(r.status), (e) => done(String(e)));""")
        assert status == 404, status

    def inline_script_blocked(self):
        result = self.wd.run_async("""
const done = arguments[arguments.length - 1];
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
const s = document.createElement('script');
s.textContent = 'window.__inlineRan = true;';
document.body.appendChild(s);
setTimeout(() => done({ran: window.__inlineRan === true, violations}), 300);""")
        assert result["ran"] is False, result
        assert any(v.startswith("script-src") for v in result["violations"]), result

    def remote_connection_blocked(self):
        before = len(Probe.requests())
        result = self.wd.run_async("""
const done = arguments[arguments.length - 1];
const img = new Image();
let imgState = 'pending';
img.onload = () => imgState = 'loaded'; img.onerror = () => imgState = 'blocked';
img.src = arguments[0] + '/image.png';
fetch(arguments[0] + '/connect').then(() => done({fetch: 'ok', img: imgState}),
  (e) => setTimeout(() => done({fetch: 'blocked', img: imgState}), 200));""", self.remote)
        assert result == {"fetch": "blocked", "img": "blocked"}, result
        assert not [p for p in Probe.requests()[before:] if p in ("/connect", "/image.png")], Probe.requests()

    # -- the bridge

    def command_round_trip(self):
        answer = self.invoke("plugin:app|version")
        assert answer["ok"] and isinstance(answer["value"], str) and answer["value"], answer
        answer = self.invoke("get_sync_logs", {"limit": 5})
        assert answer == {"ok": True, "value": []}, answer
        # a failure is rejected with the failure text itself
        answer = self.invoke("get_sync_logs", {"limit": -1})
        assert answer["ok"] is False and answer["value"].startswith(
            "invalid args `limit` for command `get_sync_logs`: "), answer
        answer = self.invoke("no_such_command")
        assert answer == {"ok": False, "value": "Command no_such_command not found"}, answer

    def refused_shell_operations(self):
        for name in ("plugin:process|exit", "plugin:window|hide", "plugin:clipboard-manager|read_text",
                     "plugin:webview|internal_toggle_devtools", "plugin:event|emit"):
            answer = self.invoke(name)
            assert answer == {"ok": False, "value": f"Command {name} not allowed by ACL"}, (name, answer)
        answer = self.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"})
        assert answer["ok"] is False and "Not allowed to open url" in answer["value"], answer

    def event_reaches_page(self):
        self.wd.run_async("""
const done = arguments[arguments.length - 1];
window.__seen = [];
window.__NORVANE__.listen('norvane://navigate', (p) => window.__seen.push(p)).then((un) => {
  window.__unlisten = un; done(true); }, (e) => done(String(e)));""")
        emit = ["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", "/com/brennmoral/norvane_drive",
                "--method", "org.gtk.Actions.Activate", "test-emit",
                "[<'[\"norvane://navigate\", \"drive\"]'>]", "{}"]
        subprocess.run(emit, check=True, capture_output=True)
        seen = wait_for("the event", lambda: self.wd.run("return window.__seen.length ? window.__seen : null"), 10)
        assert seen == ["drive"], seen
        # after unlisten the page gets no more of it
        self.wd.run("window.__unlisten();")
        time.sleep(0.2)
        subprocess.run(emit, check=True, capture_output=True)
        time.sleep(0.5)
        assert self.wd.run("return window.__seen") == ["drive"]

    def framed_document_cannot_reach_bridge(self):
        self.wd.run("""
const f = document.createElement('iframe');
f.id = 'probe-frame'; f.src = arguments[0] + '/frame.html';
document.body.appendChild(f);""", self.remote)
        report = wait_for("the frame's report",
                          lambda: next((p for p in Probe.requests() if p.startswith("/report?")), None))
        data = json.loads(urllib.request.unquote(report.split("?", 1)[1]))
        assert data == {"bridge": "undefined", "webkit": "undefined", "parentBridge": "blocked",
                        "topEvent": "blocked"}, data
        # the top page's bridge still works and the frame's attempts changed nothing
        assert self.invoke("plugin:app|version")["ok"]

    def no_navigation_away(self):
        self.wd.run("location.href = arguments[0] + '/elsewhere';", self.remote)
        time.sleep(1.0)
        href = self.wd.run("return location.href")
        assert href.startswith(PAGE_ORIGIN + "/"), href
        assert self.invoke("plugin:app|version")["ok"]

    # -- the window

    def window_size_and_place(self):
        x, y, w, h = map(int, self.x("geometry", TITLE).split())
        sw, sh = map(int, self.x("screen").split())
        assert (w, h) == (1080, 700), (w, h)
        assert (x, y) == ((sw - w) // 2, (sh - h) // 2), (x, y, sw, sh)
        assert self.x("minsize", TITLE) == "860 560"

    def screenshot(self):
        # let the page paint before taking the picture (at most 5 s: a loaded machine can hold the
        # compositor's frames back longer than a script may run)
        self.wd.run_async("const done = arguments[arguments.length - 1];"
                          "setTimeout(() => done(false), 5000);"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        os.makedirs(self.out, exist_ok=True)
        window_png = os.path.join(self.out, "main-window.png")
        subprocess.run([self.xwindow, "shot", TITLE, window_png], check=True)
        with open(os.path.join(self.out, "main-page.png"), "wb") as f:
            f.write(self.wd.screenshot())
        assert os.path.getsize(window_png) > 1000

    def close_hides(self):
        assert self.x("state", TITLE) == "mapped"
        self.x("close", TITLE)
        wait_for("the window to hide", lambda: self.x("state", TITLE) == "unmapped", 5)
        # hidden, not destroyed: the page still answers
        assert self.invoke("plugin:app|version")["ok"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--xwindow", required=True)
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()

    probe_port = free_port()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", probe_port), Probe)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    os.environ.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    wd_port = free_port()
    scratch = os.environ.get("NORVANE_SESSION_DIR", "/tmp")
    driver_log = open(os.path.join(scratch, "webdriver.log"), "w")
    program_log = os.path.join(scratch, "program.log")
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={wd_port}"], stdout=driver_log, stderr=subprocess.STDOUT)
    wd = WebDriver(wd_port)
    try:
        wait_for("WebKitWebDriver", wd.ready, 15)
        caps = wd.start(opts.program, program_log)
        print(f"session: {caps.get('browserName')} {caps.get('browserVersion')}")
        c = Checks(wd, opts.xwindow, probe_port, opts.out)
        c.check("page loads from the program's scheme", c.page_loads_from_own_scheme)
        c.check("unknown page file answers 404", c.unknown_path_is_404)
        c.check("window size, place and minimum", c.window_size_and_place)
        c.check("inline script blocked by the policy", c.inline_script_blocked)
        c.check("remote connection blocked by the policy", c.remote_connection_blocked)
        c.check("command round trip", c.command_round_trip)
        c.check("refused shell operations", c.refused_shell_operations)
        c.check("event reaches the page", c.event_reaches_page)
        c.check("cross-origin frame cannot reach the bridge", c.framed_document_cannot_reach_bridge)
        c.check("no top-level navigation away", c.no_navigation_away)
        c.check("screenshot saved", c.screenshot)
        c.check("closing the main window hides it", c.close_hides)
        c.check("restart keeps the page's storage",
                lambda: restart_keeps_storage(wd, driver, opts.program, program_log, opts.xwindow, free_port))
        c.check("no sanitizer report from the program", lambda: no_sanitizer_report(program_log))
        if c.failures:
            print_tail(program_log)
            print(f"{len(c.failures)} check(s) failed: {', '.join(c.failures)}")
            return 1
        return 0
    finally:
        wd.stop()
        driver.terminate()
        try:
            driver.wait(10)
        except subprocess.TimeoutExpired:
            driver.kill()
        server.shutdown()


def restart_keeps_storage(wd, driver, program, program_log, xwindow, wd_port_factory):
    """The page stores a value and asks for a restart: the same process comes back as a new
    instance of the program (new bus connection), and a later run still finds the value."""
    token = f"restart-{time.time()}"
    wd.run("localStorage.setItem('norvane.test.restart', arguments[0]);", token)
    pid = children(driver.pid)[0]
    before = bus_owner()
    assert before, "the program owns no bus name"
    try:
        wd.request("POST", f"/session/{wd.session}/execute/async",
                   {"script": INVOKE, "args": ["plugin:process|restart", {}]}, timeout=10)
    except Exception:  # noqa: BLE001 - the old instance is gone, and the session with it
        pass
    wd.session = None
    wait_for("a new instance on the bus", lambda: bus_owner() not in (None, before), 20)
    assert os.path.exists(f"/proc/{pid}"), "the restarted program is not the same process"
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        assert f.read().split(b"\0")[0] == program.encode(), "restarted into another program"
    wait_for("the main window again",
             lambda: subprocess.run([xwindow, "state", TITLE], capture_output=True, text=True).stdout.strip()
             == "mapped", 20)
    os.kill(pid, 15)
    wait_for("the end of the program", lambda: not os.path.exists(f"/proc/{pid}") or zombie(pid), 60)
    driver.terminate()
    driver.wait(10)
    # a fresh run, same user data
    port = wd_port_factory()
    driver2 = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    wd2 = WebDriver(port)
    try:
        wait_for("WebKitWebDriver", wd2.ready, 15)
        wd2.start(program, program_log)
        wait_for("the page", lambda: wd2.run("return document.readyState === 'complete'"
                                             " && location.href.startsWith(arguments[0])", PAGE_ORIGIN))
        assert wd2.run("return localStorage.getItem('norvane.test.restart')") == token
    finally:
        wd2.stop()
        driver2.terminate()
        driver2.wait(10)


if __name__ == "__main__":
    sys.exit(main())
