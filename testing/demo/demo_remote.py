#!/usr/bin/env python3
"""The server side of a running demo (scripts/demo), through the local Drive server's control API.

    demo_remote.py --state STATE_FILE ls
    demo_remote.py --state STATE_FILE edit PATH TEXT
    demo_remote.py --state STATE_FILE add PATH TEXT | add PATH --from FILE
    demo_remote.py --state STATE_FILE delete PATH
    demo_remote.py --state STATE_FILE stop | running

PATH is "<space folder>/<path inside the space>", the layout of the synchronised folder.
scripts/demo also uses it for two set-up chores:
    demo_remote.py account SEED_FILE            prints the seed's first account: e-mail, password
    demo_remote.py config DATA_DIR API_URL      writes the program's config.json and preferences.json
"""
import base64
import json
import os
import signal
import socket
import sys
import time
import urllib.error
import urllib.parse
import urllib.request


class DemoError(Exception):
    pass


def read_state(path):
    try:
        with open(path, encoding="utf-8") as f:
            pairs = (line.rstrip("\n").split("=", 1) for line in f if "=" in line)
            return {k: v for k, v in pairs}
    except FileNotFoundError:
        raise DemoError("no demo is running (start one with scripts/demo)") from None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


class Server:
    def __init__(self, state_path):
        state = read_state(state_path)
        if not alive(int(state.get("NORVANE_DEMO_PID", "0") or 0)):
            raise DemoError(f"the demo of {state_path} is no longer running (start one with scripts/demo)")
        self.base = state["NORVANE_DEMO_API"]

    def call(self, method, route, body=None, query=None):
        url = self.base + route + ("?" + urllib.parse.urlencode(query) if query else "")
        data = None if body is None else json.dumps(body).encode("utf-8")
        req = urllib.request.Request(url, data=data, method=method)
        if data is not None:
            req.add_header("content-type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise DemoError(f"the demo server refused {method} {route}: {e.code} {e.read().decode(errors='replace')}")
        except urllib.error.URLError as e:
            raise DemoError(f"the demo server does not answer at {self.base}: {e.reason}")

    def spaces(self):
        return self.call("GET", "/_test/spaces")

    def files(self, space_id):
        return [f for f in self.call("GET", "/_test/files", query={"space_id": space_id}) if f["status"] == "active"]

    def locate(self, demo_path):
        """(space, path inside it, the active file there or None) for "<space folder>/<path>"."""
        folder, _, inner = demo_path.strip("/").partition("/")
        spaces = self.spaces()
        space = next((s for s in spaces if s["slug"] == folder), None)
        if space is None:
            known = ", ".join(s["slug"] for s in spaces)
            raise DemoError(f"no space with the folder name {folder!r} (spaces: {known})")
        if not inner:
            raise DemoError(f"{demo_path!r} names a space, not a file in it")
        path = "/" + inner
        current = next((f for f in self.files(space["id"]) if f["path"] == path), None)
        return space, path, current


def human_size(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024


def cmd_ls(server):
    for space in server.spaces():
        policy = "synchronised" if space["sync_policy"] == "allowed" else f"{space['sync_policy']}: never copied to the computer"
        print(f"{space['name']}  [{space['slug']}/, {policy}]")
        files = sorted(server.files(space["id"]), key=lambda f: f["path"])
        if not files:
            print("    (no files)")
        for f in files:
            print(f"    v{f['version']:<3} {human_size(f['size_bytes']):>10}  {space['slug']}{f['path']}")


def content_of(args):
    if len(args) == 2 and args[0] == "--from":
        with open(args[1], "rb") as f:
            return f.read()
    if len(args) == 1:
        return args[0].encode("utf-8")
    raise DemoError("give the new content as one TEXT argument, or as --from FILE")


def put(server, space, path, content, current):
    body = {"space_id": space["id"], "path": path, "content_base64": base64.b64encode(content).decode("ascii")}
    if current:
        body["id"] = current["id"]
        body["version"] = current["version"] + 1
    server.call("POST", "/_test/files", body)
    version = body.get("version", 1)
    print(f"server: {space['slug']}{path} is now version {version} ({human_size(len(content))}); the next pull brings it in")


def cmd_edit(server, demo_path, *content_args):
    space, path, current = server.locate(demo_path)
    if current is None:
        raise DemoError(f"no file {demo_path} on the server (remote-add creates one)")
    put(server, space, path, content_of(content_args), current)


def cmd_add(server, demo_path, *content_args):
    space, path, current = server.locate(demo_path)
    if current is not None:
        raise DemoError(f"{demo_path} exists on the server (remote-edit changes it)")
    put(server, space, path, content_of(content_args), None)


def cmd_delete(server, demo_path):
    space, path, current = server.locate(demo_path)
    if current is None:
        raise DemoError(f"no file {demo_path} on the server")
    server.call("POST", "/_test/files/remove", {"file_id": current["id"]})
    print(f"server: {space['slug']}{path} deleted; the next pull removes the local copy")


def cmd_stop(state_path):
    state = read_state(state_path)
    pid = int(state.get("NORVANE_DEMO_PID", "0") or 0)
    if not alive(pid):
        raise DemoError("no demo is running")
    os.kill(pid, signal.SIGTERM)
    # The demo removes its state file once everything it started has ended.
    for _ in range(300):
        if not os.path.exists(state_path):
            print("demo: stopped")
            return
        time.sleep(0.1)
    raise DemoError(f"the demo (pid {pid}) did not end within 30 s")


def cmd_running(state_path):
    state = read_state(state_path)
    return 0 if alive(int(state.get("NORVANE_DEMO_PID", "0") or 0)) else 1


def cmd_account(seed_path):
    with open(seed_path, encoding="utf-8") as f:
        user = json.load(f)["users"][0]
    print(user["email"])
    print(user["password"])


def write_private(path, text):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def device_name():
    """The name the program gives this device: HOSTNAME when set, else the system's host name."""
    host = os.environ.get("HOSTNAME")
    if host is None:
        host = socket.gethostname() or "poste"
    return f"{host} (Linux)"


def cmd_config(config_path, api):
    # Every key the program requires, so it keeps this file (a file it cannot read is replaced by
    # the defaults, which point at the real service); an empty machine id is filled in at start.
    config = {
        "api_base_url": api,
        "sync_root": None,
        "machine_id": "",
        "device_name": device_name(),
        "selected_space_ids": [],
        "poll_interval_secs": 30,
        "debounce_ms": 2000,
    }
    data_dir = os.path.dirname(config_path)
    write_private(config_path, json.dumps(config, indent=2, ensure_ascii=False))
    # A short interval between background cycles, so server-side changes show up quickly.
    write_private(os.path.join(data_dir, "preferences.json"), json.dumps({"poll_interval_secs": 15}, indent=2))


def main(argv):
    try:
        if argv[:1] == ["account"] and len(argv) == 2:
            return cmd_account(argv[1])
        if argv[:1] == ["config"] and len(argv) == 3:
            return cmd_config(argv[1], argv[2])
        if len(argv) < 3 or argv[0] != "--state":
            print(__doc__, file=sys.stderr)
            return 2
        state_path, command, args = argv[1], argv[2], argv[3:]
        if command == "stop" and not args:
            return cmd_stop(state_path)
        if command == "running" and not args:
            return cmd_running(state_path)
        commands = {"ls": (cmd_ls, 0, 0), "edit": (cmd_edit, 2, 3), "add": (cmd_add, 2, 3), "delete": (cmd_delete, 1, 1)}
        if command not in commands or not commands[command][1] <= len(args) <= commands[command][2]:
            print(__doc__, file=sys.stderr)
            return 2
        commands[command][0](Server(state_path), *args)
        return 0
    except DemoError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]) or 0)
