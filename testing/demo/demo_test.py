#!/usr/bin/env python3
"""End to end: `scripts/demo --services-only` as a newcomer's demo would use it.

Starts the demo's servers, signs in with the account it prints (the application on the headless
backend, through norvane-harness), checks that the seeded spaces are listed, pulls them, changes
the server side with the demo's remote commands and pulls again, pushes a local edit and sees it on
the server, then stops the demo and checks that nothing of it still listens.

    demo_test.py --root SOURCE_DIR --fake-drive EXE --harness EXE
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


class Harness:
    """The application on the headless backend, one JSON line per call."""

    def __init__(self, exe, data_dir):
        self.proc = subprocess.Popen([exe, "--data-dir", data_dir, "repl"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, encoding="utf-8")

    def send(self, line):
        self.proc.stdin.write(json.dumps(line) + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        check(answer, f"the harness ended while answering {line}")
        return json.loads(answer)

    def call(self, cmd, args=None):
        answer = self.send({"cmd": cmd, "args": args or {}})
        check(answer["ok"], f"{cmd} failed: {answer.get('error')}")
        return answer["value"]

    def cycle(self, start, progress):
        self.call(start)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            state = self.call(progress)
            if not state["running"]:
                check(state["last_error"] is None, f"{start} ended with {state['last_error']}")
                return state
            time.sleep(0.2)
        fail(f"{start} did not end within 120 s")

    def close(self):
        self.send({"directive": "quit"})
        self.proc.wait(timeout=30)


def listening(url):
    parts = urllib.parse.urlsplit(url)
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex((parts.hostname, parts.port)) == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--fake-drive", required=True)
    ap.add_argument("--harness", required=True)
    opts = ap.parse_args()
    demo = os.path.join(opts.root, "scripts", "demo")
    with open(os.path.join(opts.root, "testing", "demo", "seed", "seed.json"), encoding="utf-8") as f:
        seed = json.load(f)

    with tempfile.TemporaryDirectory(prefix="nv-demo-test-") as tmp:
        demo_dir = os.path.join(tmp, "demo")
        base = [demo, "--demo-dir", demo_dir]
        services = subprocess.Popen(base + ["--fake-drive", opts.fake_drive, "--services-only"],
                                    stdout=subprocess.PIPE, text=True, encoding="utf-8")
        printed = {}
        try:
            for line in services.stdout:
                key, _, value = line.strip().partition("=")
                printed[key] = value
                if key == "NORVANE_DEMO_READY":
                    break
            check(printed.get("NORVANE_DEMO_READY") == "1", f"the demo did not get ready; it printed {printed}")
            api, blob = printed["NORVANE_DEMO_API"], printed["NORVANE_DEMO_BLOB"]
            check(api.startswith("http://127.0.0.1:") and blob.startswith("http://127.0.0.1:"),
                  f"servers not on loopback: {api} {blob}")

            def remote(*args):
                r = subprocess.run(base + list(args), capture_output=True, text=True, encoding="utf-8")
                check(r.returncode == 0, f"scripts/demo {' '.join(args)} failed: {r.stderr}")
                return r.stdout

            # Sign in with the printed account and list the spaces, as the program's screens do.
            data_dir = os.path.join(tmp, "data")
            subprocess.run([sys.executable, os.path.join(opts.root, "testing", "demo", "demo_remote.py"), "config",
                            os.path.join(data_dir, "config.json"), api], check=True)
            app = Harness(opts.harness, data_dir)
            session = app.call("login_real", {"email": printed["NORVANE_DEMO_EMAIL"],
                                              "password": printed["NORVANE_DEMO_PASSWORD"]})
            check(session["user_email"] == seed["users"][0]["email"], f"signed in as {session}")
            spaces = app.call("list_spaces_real")
            expected = [{"id": s["id"], "name": s["name"], "slug": s["slug"], "space_type": s["type"],
                         "sync_policy": s["sync_policy"], "sensitivity": s["sensitivity"]} for s in seed["spaces"]]
            check(spaces == expected, f"listed spaces {spaces}, expected the seeded {expected}")
            check(any(s["sync_policy"] == "web_only" for s in spaces), "the demo has no web-only space")

            # The first pull brings the synchronisable spaces, and nothing of the web-only one.
            sync = os.path.join(tmp, "Norvane Drive")
            os.mkdir(sync)
            app.call("set_sync_root", {"path": sync})
            allowed = app.call("select_spaces", {"spaceIds": [s["id"] for s in spaces]})
            check(allowed == [s["id"] for s in spaces if s["sync_policy"] == "allowed"], f"selected {allowed}")
            app.cycle("run_pull_sync", "pull_progress")
            slug = {s["id"]: s["slug"] for s in seed["spaces"]}
            seed_dir = os.path.join(opts.root, "testing", "demo", "seed")
            for f in seed["files"]:
                local = os.path.join(sync, slug[f["space_id"]], f["path"].lstrip("/"))
                web_only = next(s for s in seed["spaces"] if s["id"] == f["space_id"])["sync_policy"] != "allowed"
                if web_only:
                    check(not os.path.exists(local), f"{local} of a web-only space was copied")
                    continue
                check(os.path.isfile(local), f"{local} was not pulled")
                if "file" in f:
                    with open(os.path.join(seed_dir, f["file"]), "rb") as a, open(local, "rb") as b:
                        check(a.read() == b.read(), f"{local} differs from the seed")
                elif "generated_bytes" in f:
                    check(os.path.getsize(local) == f["generated_bytes"], f"{local} has the wrong size")
            check(not os.path.exists(os.path.join(sync, "direction")), "the web-only space has a folder")

            # Server-side changes made with the demo's commands arrive with the next pull.
            remote("remote-edit", "projet-atlas/Lisez-moi.md", "Nouveau texte")
            remote("remote-add", "personnel/Notes/nouveau.txt", "Bonjour")
            remote("remote-delete", "projet-atlas/Planning/planning-2025.csv")
            app.cycle("run_pull_sync", "pull_progress")
            with open(os.path.join(sync, "projet-atlas", "Lisez-moi.md"), encoding="utf-8") as f:
                check(f.read() == "Nouveau texte", "the remote edit did not arrive")
            with open(os.path.join(sync, "personnel", "Notes", "nouveau.txt"), encoding="utf-8") as f:
                check(f.read() == "Bonjour", "the remote addition did not arrive")
            check(not os.path.exists(os.path.join(sync, "projet-atlas", "Planning", "planning-2025.csv")),
                  "the remote deletion did not arrive")

            # A local edit goes out with the next push and shows in remote-ls.
            with open(os.path.join(sync, "personnel", "Notes", "idees.txt"), "a", encoding="utf-8") as f:
                f.write("- montrer la démo\n")
            pushed = app.cycle("run_push_sync", "push_progress")
            check(pushed["uploaded_files"] == 1, f"push sent {pushed}")
            listing = remote("remote-ls")
            check(any(line.split()[0] == "v2" and line.endswith("personnel/Notes/idees.txt")
                      for line in listing.splitlines()), f"the local edit is not on the server:\n{listing}")
            app.close()

            # Stopping the demo ends its servers.
            remote("stop")
            services.wait(timeout=30)
            check(not os.path.exists(os.path.join(demo_dir, "demo.env")), "the state file outlived the demo")
            check(not listening(api) and not listening(blob), "a demo server still listens after stop")
        finally:
            if services.poll() is None:
                services.terminate()
                services.wait(timeout=30)
    print("ok")


if __name__ == "__main__":
    main()
