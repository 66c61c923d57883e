"""Shared support of the real-program tests (webdriver_*_test.py).

They run inside testing/gui/run-in-session.sh (Xvfb, a private session bus with an unlocked
gnome-keyring, a fresh HOME). `Program` starts WebKitWebDriver, which starts the program (a test
build: automation allowed) and drives its main window; the page is then used as a user would,
through WebDriver element clicks and key strokes, and read through scripts.
"""
import base64
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import traceback
import urllib.error
import urllib.request

TITLE = "Norvane Desktop"
APP_ID = "com.brennmoral.norvane-drive"
PAGE_ORIGIN = "norvane-app://localhost"
OBJECT_PATH = "/com/brennmoral/norvane_drive"

# Runs a command in the page and hands its answer (or failure text) back to the test.
INVOKE = """
const done = arguments[arguments.length - 1];
window.__NORVANE__.invoke(arguments[0], arguments[1]).then(
  (v) => done({ok: true, value: v}), (e) => done({ok: false, value: e}));
"""


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """A test server's request handler that answers whole bodies and logs nothing."""

    def answer(self, status, body, kind="text/html; charset=utf-8", no_store=False):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        if no_store:
            self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Navigating(AssertionError):
    """A command met the page between two documents (it is reloading or starting): asking again
    a moment later is the answer."""


def wait_for(what, fn, timeout=20.0, step=0.1):
    end = time.time() + timeout
    last = None
    while time.time() < end:
        try:
            last = fn()
        except Navigating as e:
            last = e
        else:
            if last:
                return last
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def wait_equal(what, fn, expected, timeout=20.0):
    """Waits until `fn()` answers `expected`; the failure names the last answer."""
    last = []

    def equal():
        last[:] = [fn()]
        return last[0] == expected
    try:
        wait_for(what, equal, timeout)
    except AssertionError:
        raise AssertionError(f"timed out waiting for {what}: {last[0]!r}, expected {expected!r}") from None


def wait_for_quietly(fn, timeout, step=0.1):
    """`fn`'s first true answer within `timeout` seconds, else None."""
    try:
        return wait_for("", fn, timeout, step)
    except AssertionError:
        return None


def data_dir():
    """The program's data folder in this session (config.json, preferences.json, the index)."""
    return os.path.join(os.environ["XDG_DATA_HOME"], APP_ID)


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def write_private_json(path, value):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2, ensure_ascii=False)


def write_config(api_base_url, **extra):
    """The program's config.json, every key it requires, pointed at `api_base_url` (a loopback
    http address is allowed for tests); `extra` replaces defaults."""
    config = {
        "api_base_url": api_base_url,
        "sync_root": None,
        "machine_id": "",
        "device_name": "poste-de-test (Windows)",
        "selected_space_ids": [],
        "poll_interval_secs": 30,
        "debounce_ms": 2000,
    }
    config.update(extra)
    write_private_json(os.path.join(data_dir(), "config.json"), config)


class WebDriver:
    """The few WebDriver commands the tests use, over plain HTTP."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            text = e.read().decode(errors="replace")
            kind = Navigating if '"error":"no such frame"' in text else AssertionError
            raise kind(f"{method} {path}: {e.code} {text}") from None

    def ready(self):
        try:
            return self.request("GET", "/status", timeout=2)["value"]["ready"]
        except Exception:  # noqa: BLE001 - not listening yet
            return False

    def start(self, program, log_path, env=None):
        # The program's own output goes to `log_path` (WebKitWebDriver keeps none of it); `env`
        # adds variables to the program's environment only.
        assigns = [f"{k}={v}" for k, v in (env or {}).items()]
        args = ["-c", 'log="$1"; shift; exec "$@" >>"$log" 2>&1', "sh", log_path, "env", *assigns, program]
        options = {"binary": "/bin/sh", "args": args}
        # "none": a command never waits for a load to end. The tests wait for what they look for
        # themselves; a frame held loading (on purpose, or by a slow application) would otherwise
        # stall every command.
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": options, "pageLoadStrategy": "none"}}}
        value = self.request("POST", "/session", caps, timeout=90)["value"]
        self.session = value["sessionId"]
        return value["capabilities"]

    def _s(self, path):
        return f"/session/{self.session}{path}"

    def run(self, script, *args):
        return self.request("POST", self._s("/execute/sync"), {"script": script, "args": list(args)})["value"]

    def run_async(self, script, *args, timeout=60):
        return self.request("POST", self._s("/execute/async"), {"script": script, "args": list(args)},
                            timeout=timeout)["value"]

    def find(self, using, value):
        """The element ids matching a locator (`css selector` or `xpath`)."""
        found = self.request("POST", self._s("/elements"), {"using": using, "value": value})["value"]
        return [next(iter(e.values())) for e in found]

    def click(self, element):
        self.request("POST", self._s(f"/element/{element}/click"), {})

    def clear(self, element):
        self.request("POST", self._s(f"/element/{element}/clear"), {})

    def send_keys(self, element, text):
        self.request("POST", self._s(f"/element/{element}/value"), {"text": text})

    def refresh(self):
        """Reloads the page; returns once the old document is gone."""
        self.run("window.__beforeRefresh = true;")
        self.request("POST", self._s("/refresh"), {})
        wait_for("the page to reload", lambda: self.run("return window.__beforeRefresh !== true"), 20)

    def handles(self):
        """The windows the session can drive: the main window's, and any other the program opened."""
        return self.request("GET", self._s("/window/handles"))["value"]

    def handle(self):
        return self.request("GET", self._s("/window"))["value"]

    def switch_to(self, handle):
        """Later commands act on the window of `handle`."""
        self.request("POST", self._s("/window"), {"handle": handle})

    def screenshot(self):
        return base64.b64decode(self.request("GET", self._s("/screenshot"))["value"])

    def stop(self):
        if self.session:
            try:
                self.request("DELETE", self._s(""), timeout=20)
            except Exception:  # noqa: BLE001 - the program may be gone already
                pass
            self.session = None


def xpath_text(text):
    """An XPath string literal for any text (quotes of both kinds included)."""
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    return "concat(" + ", \"'\", ".join(f"'{part}'" for part in text.split("'")) + ")"


def bus_owner():
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetNameOwner", APP_ID],
                         capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else None


def children(pid):
    kids = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            kids += [int(k) for k in f.read().split()]
    return kids


def zombie(pid):
    """Whether the process has ended, all its threads with it: a main thread that is already a
    zombie while other threads still run their exit (slow on a loaded machine) leaves the files
    of the process open, its lock on the data folder among them."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                return False
        return len(os.listdir(f"/proc/{pid}/task")) <= 1
    except OSError:
        return True


class Program:
    """One run of the program under WebKitWebDriver: start it, use its page, stop it. A later
    `Program` in the same session finds the same data (HOME, data folder, keyring)."""

    def __init__(self, program, log_path, out_dir, env=None):
        self.program = program
        self.log_path = log_path
        self.out_dir = out_dir
        self.env = env or {}
        self.driver = None
        self.wd = None
        self.pid = None

    def start(self):
        port = free_port()
        driver_log = open(self.log_path + ".webdriver", "a")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=driver_log,
                                       stderr=subprocess.STDOUT)
        driver_log.close()
        self.wd = WebDriver(port)
        wait_for("WebKitWebDriver", self.wd.ready, 15)
        caps = self.wd.start(self.program, self.log_path, self.env)
        self.pid = children(self.driver.pid)[0]
        self.wait_page()
        return caps

    def wait_page(self):
        # The page's own document, not its frame: a frame that is still loading keeps the
        # document from "complete".
        href = wait_for("the page", lambda: self.wd.run(
            "return document.readyState !== 'loading' && window.__NORVANE__"
            " && document.getElementById('root').childElementCount > 0 ? location.href : null"), 30)
        assert href.startswith(PAGE_ORIGIN + "/index.html"), href

    def stop(self):
        """Ends the program (as the session would at log-out) and its driver."""
        if self.wd:
            self.wd.stop()
        if self.pid and os.path.exists(f"/proc/{self.pid}") and not zombie(self.pid):
            os.kill(self.pid, signal.SIGTERM)
            # The program stops its background task, then a sanitizer build checks for leaks while
            # every thread ends: a minute on a machine loaded several times over.
            wait_for("the end of the program", lambda: not os.path.exists(f"/proc/{self.pid}") or zombie(self.pid), 60)
        if self.driver:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
        # the next run must not find this one on the bus and hand itself over to it
        wait_for("the program's bus name to be released", lambda: bus_owner() is None, 10)
        self.driver = self.wd = self.pid = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    # -- the bridge and the program's events

    def invoke(self, name, args=None):
        return self.wd.run_async(INVOKE, name, args if args is not None else {})

    def command(self, name, args=None):
        """The answer of one of the program's commands; a refusal fails the check."""
        answer = self.invoke(name, args)
        assert answer["ok"], f"{name}: {answer['value']}"
        return answer["value"]

    def emit(self, event, payload=None):
        """Sends an event to the program's pages as the program itself would (test builds only)."""
        subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", OBJECT_PATH,
                        "--method", "org.gtk.Actions.Activate", "test-emit",
                        f"[<{json.dumps(json.dumps([event, payload]))}>]", "{}"],
                       check=True, capture_output=True)

    def open_panel(self, route):
        # Sent again until the panel shows: a page that has just started may not follow the
        # event yet (it subscribes once it has rendered). Opening is idempotent.
        def opened():
            self.emit("norvane://navigate", route)
            return wait_for_quietly(lambda: self.wd.run("return document.querySelector('.pwa-panel') !== null"), 1)
        wait_for(f"the side panel on {route}", opened, 15, step=0)

    # -- the page, as a user sees it

    def elements(self, css):
        return self.wd.find("css selector", css)

    def texts(self, css):
        return self.wd.run("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)", css)

    def text(self, css):
        return self.wd.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)

    def wait_text(self, css, expected, timeout=20):
        """Waits until an element matching `css` reads `expected` (a text, or a predicate)."""
        match = expected if callable(expected) else (lambda t: t == expected)
        seen = []

        def found():
            seen[:] = self.texts(css)
            return next((t for t in seen if match(t)), None)
        try:
            return wait_for(f"{css} to read {expected!r}", found, timeout)
        except AssertionError:
            raise AssertionError(f"timed out waiting for {css} to read {expected!r}; it reads {seen!r}") from None

    def button(self, label, within="", enabled=True, timeout=20):
        """The button reading `label` (inside the element matched by the XPath `within`)."""
        path = f"{within}//button[normalize-space(.)={xpath_text(label)}]"
        if enabled:
            path += "[not(@disabled)]"
        return wait_for(f"the button {label!r}", lambda: next(iter(self.wd.find("xpath", path)), None), timeout)

    def press(self, label, within="", timeout=20):
        self.wd.click(self.button(label, within, timeout=timeout))

    def press_on_failed_card(self, label):
        """Presses a button of the page's failed card once the card is whole: the Drive summary
        comes a moment after the card and moves its buttons down, so a click aimed before that
        lands on the summary."""
        wait_for("the failed card's Drive summary", lambda: self.elements(".pwa-failed-summary"), 15)
        self.press(label, within="//section[contains(@class, 'pwa-failed-card')]")

    def fill(self, css, text):
        element = wait_for(css, lambda: next(iter(self.elements(css)), None), 10)
        self.wd.clear(element)
        self.wd.send_keys(element, text)

    def shot(self, name):
        """Saves what the window shows as <out>/<name>.png, once the page has painted."""
        # Two animation frames, or 5 s: a loaded machine can hold the compositor's frames back for
        # longer than a script may run, and the picture is evidence, not a check.
        self.wd.run_async("const done = arguments[arguments.length - 1];"
                          "setTimeout(() => done(false), 5000);"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        # The engine's snapshot is the last frame the window composited, which may trail the
        # page's own frames by a few hundred milliseconds on a loaded machine.
        time.sleep(0.5)
        os.makedirs(self.out_dir, exist_ok=True)
        path = os.path.join(self.out_dir, name + ".png")
        with open(path, "wb") as f:
            f.write(self.wd.screenshot())
        assert os.path.getsize(path) > 1000, path
        return path


class Checks:
    """Named checks run in order; a failing one is reported and the next ones still run."""

    def __init__(self):
        self.failures = []

    def check(self, name, fn):
        try:
            fn()
            print(f"ok   {name}", flush=True)
            return True
        except Exception as e:  # noqa: BLE001 - every failure is reported, the rest still runs
            self.failures.append(name)
            print(f"FAIL {name}: {e}", flush=True)
            traceback.print_exc()
            return False

    def result(self, program_log, keep_in=None):
        """The exit status; on a failure the program's and the driver's logs are kept in
        `keep_in` (the session's scratch folder goes with the session)."""
        self.check("no sanitizer report from the program", lambda: no_sanitizer_report(program_log))
        if self.failures:
            print_tail(program_log)
            if keep_in:
                os.makedirs(keep_in, exist_ok=True)
                for log in (program_log, program_log + ".webdriver"):
                    if os.path.exists(log):
                        shutil.copy(log, keep_in)
                print(f"logs kept in {keep_in}")
            print(f"{len(self.failures)} check(s) failed: {', '.join(self.failures)}")
            return 1
        return 0


def no_sanitizer_report(log_path):
    if not os.path.exists(log_path):
        return
    with open(log_path, errors="replace") as f:
        text = f.read()
    for marker in ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"):
        assert marker not in text, f"{marker} in the program's output"


def print_tail(log_path, lines=60):
    if not os.path.exists(log_path):
        return
    with open(log_path, errors="replace") as f:
        tail = f.readlines()[-lines:]
    print("---- program output (tail) ----")
    print("".join(tail))


class FakeNotifications:
    """testing/notify/fake_notifications.py on this session's bus: the desktop's notification
    server, logging every Notify as a JSON line."""

    def __init__(self, script, log_path):
        self.log_path = log_path
        open(log_path, "w").close()
        # It needs the system interpreter's GObject introspection (python3-gi).
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        self.proc = subprocess.Popen([python, script, "--log", log_path])
        wait_for("the fake notification service", self._owned, 10)

    @staticmethod
    def _owned():
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                              "org.freedesktop.Notifications"], capture_output=True, text=True)
        return "true" in out.stdout

    def received(self):
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
