#!/usr/bin/env python3
"""The program's desktop integration, on the real program in a private session (Xvfb, session
bus, keyring): the window menu and the tray menu as other programs see them on the session bus,
module windows, the reset of the web application's session, the edit entries inside the page,
the browser entry through the desktop's default handler, quitting, and the global shortcuts
pressed on the X server (NumLock on, a combination held by another program).

Usage: desktop_integration_test.py --program PATH --xwindow PATH --out DIR
"""
import os
import sys

try:
    import gi  # noqa: F401 - the session bus through GIO
except ImportError:
    # The system interpreter has GObject introspection (python3-gi); another one may not.
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

import argparse
import ctypes
import http.server
import json
import struct
import subprocess
import threading
import time
import urllib.parse
import zlib

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from webdriver_session import (APP_ID, OBJECT_PATH, TITLE, Checks, Program, QuietHandler, data_dir, free_port,  # noqa: E402
                               no_sanitizer_report, print_tail, read_json, wait_for, write_config)

TRAY_ITEM = "/org/ayatana/NotificationItem/norvane_drive_tray"
MAIL_TITLE = "Mail — Norvane"
SHORTCUT_LINE = "[Norvane Desktop] Enregistrement du raccourci global impossible: Ctrl+Shift+P ("

WINDOW_MENU = [
    "submenu norvane Norvane Desktop",
    "  text norvane.open_window Afficher Norvane Desktop",
    "  text norvane.reload Recharger Norvane",
    "  text norvane.open_browser Ouvrir Norvane dans le navigateur",
    "  separator",
    "  text norvane.drive Drive / diagnostic sync",
    "  text norvane.notifications Notifications",
    "  text norvane.quillo Ouvrir Quillo    ⌘⇧J",
    "  text norvane.preferences Préférences",
    "  separator",
    "  text norvane.toggle_pause Mettre en pause / reprendre la sync",
    "  text norvane.reset_pwa_session Réinitialiser la session PWA",
    "  separator",
    "  text norvane.quit Quitter",
    "submenu modules Fenêtres modules",
    "  text norvane.window.mail Mail    ⌘⇧M",
    "  text norvane.window.vorta Vorta    ⌘⇧P",
    "  text norvane.window.todo Todo    ⌘⇧T",
    "  text norvane.window.calendar Calendrier    ⌘⇧C",
    "  text norvane.window.documents Documents    ⌘⇧D",
    "submenu edit Édition",
    "  standard Undo <Primary>z",
    "  standard Redo <Primary><Shift>z",
    "  separator",
    "  standard Cut <Primary>x",
    "  standard Copy <Primary>c",
    "  standard Paste <Primary>v",
    "  standard Select All <Primary>a",
    "submenu window Fenêtre",
    "  standard Minimize",
    "  standard Maximize",
    "  standard Close Window",
]

MENU_BAR = ["Norvane Desktop", "Fenêtres modules", "Édition", "Fenêtre"]

TRAY_MENU = [
    "Ouvrir le dossier Norvane Drive",
    "Ouvrir Norvane Desktop",
    "Recharger Norvane",
    "Ouvrir Norvane dans le navigateur",
    "Synchronisation Drive…",
    "Mettre en pause la synchronisation",
    "-",
    "Notifications…",
    "Ouvrir Quillo (⌘⇧J)",
    "Préférences…",
    "-",
    "Quitter",
]


# ---------------------------------------------------------------------------------------------
# The session bus

class Bus:
    def __init__(self):
        self.conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(self, dest, path, iface, method, args=None, timeout_ms=10000):
        reply = self.conn.call_sync(dest, path, iface, method, args, None, Gio.DBusCallFlags.NONE, timeout_ms, None)
        return reply.unpack() if reply is not None else None

    def owner(self, name):
        try:
            return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                             GLib.Variant("(s)", (name,)))[0]
        except GLib.Error:
            return None


class WindowMenu:
    """The program's menu bar as org.gtk.Menus exports it, and its actions (org.gtk.Actions)."""

    def __init__(self, bus):
        self.bus = bus

    def groups(self):
        """Every menu of the bar: {(group, menu): [item attributes…]}, the groups subscribed as
        the items name them."""
        menus = {}
        wanted, known = {0}, set()
        while wanted - known:
            ask = sorted(wanted - known)
            known |= set(ask)
            (reply,) = self.bus.call(APP_ID, OBJECT_PATH + "/menus/menubar", "org.gtk.Menus", "Start",
                                     GLib.Variant("(au)", (ask,)))
            for group, menu, items in reply:
                menus[(group, menu)] = items
                for item in items:
                    for link in (":section", ":submenu"):
                        if link in item:
                            wanted.add(item[link][0])
        self.bus.call(APP_ID, OBJECT_PATH + "/menus/menubar", "org.gtk.Menus", "End",
                      GLib.Variant("(au)", (sorted(known),)))
        return menus

    def lines(self):
        try:
            menus = self.groups()
        except GLib.Error:  # not exported yet
            return None
        out = []

        def entries(key, indent):
            # A ":section" item is a group of its own; plain items next to each other share one.
            groups, current = [], []
            for item in menus[key]:
                if ":section" in item:
                    groups += [current, section(item[":section"], indent)]
                    current = []
                else:
                    current += section_of([item], indent)
            groups.append(current)
            first = True
            for g in groups:
                if not g:
                    continue
                if not first:
                    out.append(indent + "separator")
                out.extend(g)
                first = False

        def section(key, indent):
            return section_of(menus[key], indent)

        def section_of(items, indent):
            lines = []
            for item in items:
                if ":submenu" in item:
                    lines.append(f"{indent}submenu {item.get('id', '?')} {item['label']}")
                    saved = len(out)
                    entries(item[":submenu"], indent + "  ")
                    lines.extend(out[saved:])
                    del out[saved:]
                elif "id" in item:
                    lines.append(f"{indent}text {item['id']} {item['label']}")
                else:
                    accel = f" {item['accel']}" if "accel" in item else ""
                    lines.append(f"{indent}standard {item['label']}{accel}")
            return lines

        entries((0, 0), "")
        return out

    def action_of(self, label=None, entry_id=None):
        for items in self.groups().values():
            for item in items:
                if (entry_id and item.get("id") == entry_id) or (label and item.get("label") == label):
                    return item["action"].split(".", 1)[1]  # without "app."
        raise AssertionError(f"no menu entry {entry_id or label}")

    def activate(self, label=None, entry_id=None):
        action = self.action_of(label, entry_id)
        self.bus.call(APP_ID, OBJECT_PATH, "org.gtk.Actions", "Activate", GLib.Variant("(sava{sv})", (action, [], {})))


class TrayMenu:
    """The tray item's menu as com.canonical.dbusmenu exports it."""

    def __init__(self, bus):
        self.bus = bus
        self.owner = wait_for("the program on the bus", lambda: bus.owner(APP_ID), 20)
        self.path = wait_for("the tray item", self._menu_path, 20)

    def _menu_path(self):
        try:
            (menu,) = self.bus.call(self.owner, TRAY_ITEM, "org.freedesktop.DBus.Properties", "Get",
                                    GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")))
            return menu
        except GLib.Error:
            return None

    def item(self, prop):
        (value,) = self.bus.call(self.owner, TRAY_ITEM, "org.freedesktop.DBus.Properties", "Get",
                                 GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)))
        return value

    def entries(self):
        """[(dbusmenu id, label or "-" for a separator)] of the root's children, in order."""
        _, (_, _, children) = self.bus.call(self.owner, self.path, "com.canonical.dbusmenu", "GetLayout",
                                            GLib.Variant("(iias)", (0, -1, [])))
        out = []
        for child_id, props, _ in children:
            if not props.get("visible", True):
                continue
            out.append((child_id, "-" if props.get("type") == "separator" else props.get("label", "")))
        return out

    def labels(self):
        return [label for _, label in self.entries()]

    def click(self, label):
        entry = next((i for i, text in self.entries() if text == label), None)
        assert entry is not None, f"no tray entry {label!r} in {self.labels()}"
        self.bus.call(self.owner, self.path, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (entry, "clicked", GLib.Variant("i", 0), 0)))


# ---------------------------------------------------------------------------------------------
# The X server: modifier locks and a key held by another client

class X:
    ShiftMask, LockMask, ControlMask, Mod2Mask = 1, 2, 4, 16

    def __init__(self):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.lib.XStringToKeysym.restype = ctypes.c_ulong
        self.lib.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.lib.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.lib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                                      ctypes.c_int, ctypes.c_int]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.lib.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.lib.XOpenDisplay(None)
        assert self.display, "cannot open the X display"
        self.root = self.lib.XDefaultRootWindow(self.display)

    def modifiers(self):
        root, child = ctypes.c_ulong(), ctypes.c_ulong()
        rx, ry, wx, wy = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        mask = ctypes.c_uint()
        self.lib.XQueryPointer(self.display, self.root, ctypes.byref(root), ctypes.byref(child), ctypes.byref(rx),
                               ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
        return mask.value

    def hold(self, key, modifiers):
        """Grabs the combination on the root window, as another program's shortcut would."""
        code = self.lib.XKeysymToKeycode(self.display, self.lib.XStringToKeysym(key.encode()))
        for locks in (0, self.LockMask, self.Mod2Mask, self.LockMask | self.Mod2Mask):
            self.lib.XGrabKey(self.display, code, modifiers | locks, self.root, 1, 1, 1)
        self.lib.XSync(self.display, 0)

    def screenshot(self, path):
        """The whole screen as an RGB PNG (a module window is taller than this screen, and a
        window's own picture can only be taken when all of it is on the screen)."""

        class XImage(ctypes.Structure):
            _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                        ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                        ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                        ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                        ("bits_per_pixel", ctypes.c_int)]

        self.lib.XGetImage.restype = ctypes.POINTER(XImage)
        self.lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        for name in ("XDisplayWidth", "XDisplayHeight"):
            getattr(self.lib, name).argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.lib.XFree.argtypes = [ctypes.c_void_p]
        width = self.lib.XDisplayWidth(self.display, 0)
        height = self.lib.XDisplayHeight(self.display, 0)
        image = self.lib.XGetImage(self.display, self.root, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        assert image, "cannot read the screen"
        img = image.contents
        assert img.bits_per_pixel == 32, img.bits_per_pixel
        raw = ctypes.string_at(img.data, img.bytes_per_line * height)
        rows = bytearray()
        for y in range(height):
            line = raw[y * img.bytes_per_line:y * img.bytes_per_line + width * 4]
            rgb = bytearray(width * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]  # BGRX -> RGB
            rows += b"\0" + rgb
        self.lib.XFree(img.data)
        self.lib.XFree(image)

        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data
                    + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))

    def close(self):
        self.lib.XCloseDisplay(self.display)


def key(combo):
    subprocess.run(["xdotool", "key", combo], check=True)


# ---------------------------------------------------------------------------------------------
# A web origin of the test's own, framed by the program's page: its page stores or reads a value
# in its local storage and reports it.

class StorageOrigin(QuietHandler):
    reports = []
    lock = threading.Lock()
    PAGE = b"""<!doctype html><meta charset="utf-8"><body><script>
const q = new URLSearchParams(location.search);
if (q.get("op") === "set") localStorage.setItem("norvane.test.framed", q.get("value"));
fetch("/report?" + new URLSearchParams({op: q.get("op"), tag: q.get("tag"),
  value: localStorage.getItem("norvane.test.framed") ?? "(none)"}));
</script></body>"""

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path == "/report":
            with StorageOrigin.lock:
                StorageOrigin.reports.append(dict(urllib.parse.parse_qsl(url.query)))
            body = b"ok"
        else:
            body = StorageOrigin.PAGE
        self.answer(200, body)

    @classmethod
    def report(cls, tag):
        with cls.lock:
            return next((r for r in cls.reports if r.get("tag") == tag), None)


# ---------------------------------------------------------------------------------------------
# Checks with the page driven by WebKitWebDriver

class PageChecks:
    def __init__(self, program, bus, xwindow, storage_origin, out):
        self.p = program
        self.menu = WindowMenu(bus)
        self.xwindow = xwindow
        self.origin = storage_origin
        self.out = out

    def x(self, *args):
        return subprocess.run([self.xwindow, *args], capture_output=True, text=True, check=True).stdout.strip()

    def windows_titled(self, title):
        out = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True, text=True)
        return [w for w in out.stdout.split() if w]

    def menu_bar_on_the_bus(self):
        lines = wait_for("the menu bar on the bus", lambda: self.menu.lines() or None, 10)
        assert lines == WINDOW_MENU, "\n".join(lines)

    def describe_menu_bar(self):
        """The main window's menu bar as its widgets hold it (a test build's action writes it)."""
        path = os.path.join(os.environ.get("NORVANE_SESSION_DIR", "/tmp"), "menu-bar.json")
        if os.path.exists(path):
            os.remove(path)
        subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", OBJECT_PATH,
                        "--method", "org.gtk.Actions.Activate", "test-describe-menu-bar",
                        f"[<{json.dumps(path)}>]", "{}"], check=True, capture_output=True)
        wait_for("the menu bar's description", lambda: os.path.exists(path), 10)
        return read_json(path)

    def main_window_draws_the_menu_bar(self):
        # Drawn, not only exported: the window was shown before the setup step filled the menu.
        bar = wait_for("a drawn menu bar with its four menus", lambda: (
            lambda d: d if d.get("mapped") and d.get("menus") == MENU_BAR else None)(self.describe_menu_bar()), 10)
        assert bar["height"] > 0 and bar["selected"] is None, bar
        # F10 opens its first menu, as in any GTK window; Escape closes it again.
        (window,) = self.windows_titled(TITLE)
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
        key("F10")
        opened = wait_for("F10 to open the first menu", lambda: (
            lambda d: d if d.get("open") else None)(self.describe_menu_bar()), 10)
        assert opened["selected"] == MENU_BAR[0], opened
        shot = os.path.join(self.out, "23-main-window-menu-bar.png")
        os.makedirs(self.out, exist_ok=True)
        x = X()
        try:
            x.screenshot(shot)
        finally:
            x.close()
        key("Escape")
        wait_for("the menu to close", lambda: not self.describe_menu_bar()["open"], 10)

    def module_entry_twice_one_window(self):
        self.menu.activate(entry_id="norvane.window.mail")
        wait_for("the mail window", lambda: self.x("state", MAIL_TITLE) == "mapped", 20)
        x, y, w, h = map(int, self.x("geometry", MAIL_TITLE).split())
        assert (w, h) == (1180, 820), (w, h)
        assert self.x("minsize", MAIL_TITLE) == "860 560"
        # closing hides it; the entry again brings the same window back
        self.x("close", MAIL_TITLE)
        wait_for("the mail window to hide", lambda: self.x("state", MAIL_TITLE) == "unmapped", 10)
        self.menu.activate(entry_id="norvane.window.mail")
        wait_for("the mail window again", lambda: self.x("state", MAIL_TITLE) == "mapped", 10)
        time.sleep(0.5)
        assert len(self.windows_titled(MAIL_TITLE)) == 1, self.windows_titled(MAIL_TITLE)
        shot = os.path.join(self.out, "24-mail-module-window.png")
        os.makedirs(self.out, exist_ok=True)
        # once the module window's page has painted
        time.sleep(2)
        x = X()
        try:
            x.screenshot(shot)
        finally:
            x.close()
        assert os.path.getsize(shot) > 1000

    def window_entries_act_on_the_focused_window(self):
        self.menu.activate(entry_id="norvane.window.mail")  # brought forward and focused
        wait_for("the mail window", lambda: self.x("state", MAIL_TITLE) == "mapped", 10)
        self.menu.activate(label="Close Window")
        wait_for("the mail window closed (hidden)", lambda: self.x("state", MAIL_TITLE) == "unmapped", 10)
        assert self.x("state", TITLE) == "mapped", "the main window was not the focused one"

    def frame_storage(self, op, tag, value=""):
        src = f"{self.origin}/storage.html?" + urllib.parse.urlencode({"op": op, "tag": tag, "value": value})
        self.p.wd.run("const f = document.createElement('iframe'); f.src = arguments[0];"
                      "f.style.display = 'none'; document.body.appendChild(f);", src)
        return wait_for(f"the framed page's {op}", lambda: StorageOrigin.report(tag), 20)["value"]

    def reset_keeps_the_programs_storage(self):
        self.p.wd.run("localStorage.setItem('norvane.test.program', 'kept');")
        assert self.frame_storage("set", "before-set", "framed-value") == "framed-value"
        assert self.frame_storage("get", "before-get") == "framed-value"
        self.p.wd.run("window.__beforeReset = true;")
        self.menu.activate(entry_id="norvane.reset_pwa_session")
        # The page asks for the reset; each window's data is cleared and its page reloaded.
        wait_for("the main page to reload", lambda: self.p.wd.run(
            "return window.__beforeReset !== true && document.readyState === 'complete'"
            " && !!window.__NORVANE__"), 30)
        self.p.wait_page()
        assert self.p.wd.run("return localStorage.getItem('norvane.test.program')") == "kept"
        assert self.frame_storage("get", "after-get") == "(none)"
        self.p.shot("24-after-reset")

    def edit_entries_act_inside_the_page(self):
        self.menu.activate(entry_id="norvane.open_window")
        self.p.wd.run("""
const box = document.createElement('div');
box.id = 'edit-test';
box.innerHTML = '<input id="edit-a" value="Bonjour Norvane — é"><input id="edit-b" value="">';
document.body.appendChild(box);
document.getElementById('edit-a').focus();""")

        def select(label):
            self.menu.activate(label=label)

        def value(id_):
            return self.p.wd.run("return document.getElementById(arguments[0]).value", id_)

        def focus(id_):
            self.p.wd.run("document.getElementById(arguments[0]).focus()", id_)

        select("Select All")
        wait_for("the text selected", lambda: self.p.wd.run(
            "const a = document.getElementById('edit-a'); return a.selectionEnd - a.selectionStart") == 19, 10)
        select("Copy")
        focus("edit-b")
        select("Paste")
        wait_for("the pasted text", lambda: value("edit-b") == "Bonjour Norvane — é", 10)
        focus("edit-a")
        select("Select All")
        select("Cut")
        wait_for("the cut text gone", lambda: value("edit-a") == "", 10)
        select("Undo")
        wait_for("the cut undone", lambda: value("edit-a") == "Bonjour Norvane — é", 10)
        select("Redo")
        wait_for("the cut redone", lambda: value("edit-a") == "", 10)
        self.p.wd.run("document.getElementById('edit-test').remove()")


# ---------------------------------------------------------------------------------------------
# Checks on the program started as the desktop starts it

class Run:
    """The program started directly, its output kept; ended by the test or by itself."""

    def __init__(self, program, log_path):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([program], stdout=self.log, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        finally:
            self.log.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.log.closed:
            self.log.close()
        wait_for("the program's bus name to be released", lambda: Bus().owner(APP_ID) is None, 10)


def x_state(xwindow, title):
    return subprocess.run([xwindow, "state", title], capture_output=True, text=True).stdout.strip()


def write_browser_recorder(record_path):
    """A desktop entry that records the addresses it is asked to open, made the default handler
    of http, https and folders in this session's configuration."""
    apps = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    script = os.path.join(os.environ["NORVANE_SESSION_DIR"], "record-browser.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a" >> "{record_path}"; done\n')
    os.chmod(script, 0o755)
    with open(os.path.join(apps, "norvane-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Navigateur de test\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\n")
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=norvane-test-browser.desktop\n"
                "x-scheme-handler/https=norvane-test-browser.desktop\ninode/directory=norvane-test-browser.desktop\n")


def tray_menu_pause_and_quit(program, xwindow, scratch):
    configured = "https://app.example.test/espace?x=1"
    sync_root = os.path.join(scratch, "Norvane Drive é")
    os.makedirs(sync_root, exist_ok=True)
    write_config("https://api.norvane.cloud", web_base_url=configured, sync_root=sync_root)
    record = os.path.join(scratch, "browser-opened.txt")
    write_browser_recorder(record)
    run = Run(program, os.path.join(scratch, "program-tray.log"))
    try:
        bus = Bus()
        tray = TrayMenu(bus)
        assert tray.item("Title") == "Norvane Desktop — synchronisation inactive"
        assert tray.item("Id") == "norvane-drive-tray"
        icon = tray.item("IconName")
        assert icon.startswith(os.environ["XDG_RUNTIME_DIR"] + "/") and os.path.isfile(icon), icon
        assert oct(os.stat(os.path.dirname(icon)).st_mode & 0o777) == "0o700"
        labels = wait_for("the tray menu", lambda: tray.labels() == TRAY_MENU and tray.labels(), 10)
        assert labels == TRAY_MENU, labels

        prefs = os.path.join(data_dir(), "preferences.json")
        tray.click("Mettre en pause la synchronisation")
        wait_for("the resume label", lambda: "Reprendre la synchronisation" in tray.labels(), 10)
        assert read_json(prefs)["sync_paused"] is True
        tray.click("Reprendre la synchronisation")
        wait_for("the pause label", lambda: "Mettre en pause la synchronisation" in tray.labels(), 10)
        assert read_json(prefs)["sync_paused"] is False
        # the window menu's pause entry moves the tray's label too
        WindowMenu(bus).activate(entry_id="norvane.toggle_pause")
        wait_for("the resume label after the window menu", lambda: "Reprendre la synchronisation" in tray.labels(), 10)
        assert read_json(prefs)["sync_paused"] is True

        tray.click("Ouvrir Norvane dans le navigateur")
        opened = wait_for("the default browser", lambda: os.path.exists(record) and open(record).read().splitlines(), 10)
        time.sleep(0.5)
        assert open(record).read().splitlines() == [configured], open(record).read()

        os.remove(record)
        tray.click("Ouvrir le dossier Norvane Drive")
        folder = wait_for("the default folder handler", lambda: os.path.exists(record) and open(record).read().split("\n")[0], 10)
        # the handler gets the folder as a path or as its file address, as the desktop passes it
        assert folder in (sync_root, "file://" + urllib.parse.quote(sync_root)), folder

        # closing the main window hides it; the tray brings it back
        subprocess.run([xwindow, "close", TITLE], check=True)
        wait_for("the main window hidden", lambda: x_state(xwindow, TITLE) == "unmapped", 10)
        tray.click("Ouvrir Norvane Desktop")
        wait_for("the main window back", lambda: x_state(xwindow, TITLE) == "mapped", 10)

        tray.click("Quitter")
        status = run.wait_exit(20)
        assert status == 0, f"exit status {status}"
        no_sanitizer_report(run.log_path)
        del opened
    finally:
        run.stop()


def window_menu_quit(program, scratch):
    run = Run(program, os.path.join(scratch, "program-quit.log"))
    try:
        bus = Bus()
        menu = WindowMenu(bus)
        wait_for("the menu bar", lambda: bus.owner(APP_ID) and menu.lines(), 20)
        # quit while the background task waits for its first pass
        menu.activate(entry_id="norvane.quit")
        assert run.wait_exit(20) == 0
        no_sanitizer_report(run.log_path)
        assert "Norvane Desktop: quit requested" in run.output()
    finally:
        run.stop()


def shortcuts_fire(program, xwindow, scratch):
    x = X()
    x.hold("p", X.ControlMask | X.ShiftMask)  # another program holds Ctrl+Shift+P
    run = Run(program, os.path.join(scratch, "program-shortcuts.log"))
    try:
        wait_for("the main window", lambda: x_state(xwindow, TITLE) == "mapped", 30)
        wait_for("the shortcut failure line", lambda: SHORTCUT_LINE in run.output(), 10)
        lines = [line for line in run.output().splitlines() if line.startswith("[Norvane Desktop] ")]
        assert len(lines) == 1 and "Ctrl+Shift+J" not in lines[0] and "Ctrl+Shift+M" not in lines[0], lines

        key("Num_Lock")
        assert x.modifiers() & X.Mod2Mask, "NumLock is not on"
        key("ctrl+shift+m")
        wait_for("the mail window from Ctrl+Shift+M", lambda: x_state(xwindow, MAIL_TITLE) == "mapped", 15)

        subprocess.run([xwindow, "close", TITLE], check=True)
        wait_for("the main window hidden", lambda: x_state(xwindow, TITLE) == "unmapped", 10)
        key("ctrl+shift+alt+j")
        time.sleep(1.0)
        assert x_state(xwindow, TITLE) == "unmapped", "Ctrl+Shift+Alt+J must not fire"
        key("ctrl+shift+j")
        wait_for("the main window from Ctrl+Shift+J", lambda: x_state(xwindow, TITLE) == "mapped", 15)

        key("Caps_Lock")
        assert x.modifiers() & X.LockMask, "CapsLock is not on"
        key("ctrl+shift+t")
        wait_for("the todo window from Ctrl+Shift+T", lambda: x_state(xwindow, "Todo — Norvane") == "mapped", 15)
        key("Caps_Lock")
        key("Num_Lock")
    finally:
        run.stop()
        x.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--xwindow", required=True)
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()
    os.environ.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    scratch = os.environ.get("NORVANE_SESSION_DIR", "/tmp")

    port = free_port()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), StorageOrigin)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    checks = Checks()
    page_log = os.path.join(scratch, "program-page.log")
    try:
        with Program(opts.program, page_log, opts.out) as program:
            c = PageChecks(program, Bus(), opts.xwindow, f"http://127.0.0.1:{port}", opts.out)
            checks.check("window menu read over the session bus", c.menu_bar_on_the_bus)
            checks.check("the main window draws the menu bar; F10 opens it", c.main_window_draws_the_menu_bar)
            checks.check("a module entry twice gives one window of the right title and size",
                         c.module_entry_twice_one_window)
            checks.check("window entries act on the focused window", c.window_entries_act_on_the_focused_window)
            checks.check("edit entries act inside the page", c.edit_entries_act_inside_the_page)
            checks.check("the reset clears a framed origin's storage, not the program page's",
                         c.reset_keeps_the_programs_storage)
        checks.check("no sanitizer report (page run)", lambda: no_sanitizer_report(page_log))
        checks.check("tray menu, pause label and file, browser entry, Quitter exits 0",
                     lambda: tray_menu_pause_and_quit(opts.program, opts.xwindow, scratch))
        checks.check("window menu Quitter exits 0", lambda: window_menu_quit(opts.program, scratch))
        checks.check("global shortcuts with NumLock and CapsLock, one taken by another program",
                     lambda: shortcuts_fire(opts.program, opts.xwindow, scratch))
    finally:
        server.shutdown()
    if checks.failures:
        for log in ("program-page.log", "program-tray.log", "program-quit.log", "program-shortcuts.log"):
            print(f"---- {log}")
            print_tail(os.path.join(scratch, log), 30)
        print(f"{len(checks.failures)} check(s) failed: {', '.join(checks.failures)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
