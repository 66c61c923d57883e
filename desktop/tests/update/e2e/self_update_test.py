#!/usr/bin/env python3
"""The real program updates itself.

Runs inside testing/gui/run-in-session.sh. The program (the build's version) is installed into a
temporary prefix; a loopback https server under a test certificate authority serves the feed and
packages signed by Debian's minisign with a test key; the program, driven through
WebKitWebDriver, is asked for an update from its preferences panel three times:

  1. the package is tampered with: refused, the installed program unchanged;
  2. the installation belongs to another user (as one made by the system's package manager):
     refused with the text that sends to the package manager, before any download;
  3. the package is good: the program replaces itself, restarts into the next version (the same
     program one patch release later), and the page of the new version reports the completed
     update (its system notification).

Usage: self_update_test.py --program P --version V --next-program P2 --next-version V2 --minisign M
                           --openssl O --xwindow X --out DIR
"""
import argparse
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "desktop", "tests", "shell", "gtk"))
from webdriver_session import (TITLE, Checks, FakeNotifications, Program, bus_owner,  # noqa: E402
                               wait_for, zombie)

OTHER_USER = 4242
READ_ONLY = ("Norvane Desktop est installé dans un dossier que vous ne pouvez pas modifier ({}) : "
             "mettez-le à jour avec le gestionnaire de paquets de votre système.")
TAMPERED = "Signature de la mise à jour invalide : le paquet ne correspond pas à sa signature"
# This machine's platform key in the feed, as the program names it.
PLATFORM = "linux-" + os.uname().machine


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class FeedSite:
    """feed_server.py over a folder: the feed and the packages, as a release publisher puts them."""

    def __init__(self, root, minisign, openssl):
        self.root = root
        self.minisign = minisign
        os.makedirs(root, exist_ok=True)
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "feed_server.py"), root,
                                      "--openssl", openssl], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        port, ca = line.split(" ")
        self.port = int(port.split("=", 1)[1])
        self.ca = ca.split("=", 1)[1]
        keys = os.path.join(root, "..", "keys")
        os.makedirs(keys, exist_ok=True)
        self.pub, self.sec = os.path.join(keys, "test.pub"), os.path.join(keys, "test.key")
        subprocess.run([minisign, "-G", "-W", "-p", self.pub, "-s", self.sec], check=True, stdout=subprocess.DEVNULL)

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def public_key_base64(self):
        with open(self.pub, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def publish(self, version, program):
        """Packs `program` as bin/norvane-drive, signs the archive and writes the feed."""
        name = f"norvane-drive-{version}-{PLATFORM}.tar.gz"
        package = os.path.join(self.root, name)
        stage = os.path.join(self.root, "..", "stage")
        shutil.rmtree(stage, ignore_errors=True)
        os.makedirs(os.path.join(stage, "bin"))
        shutil.copy2(program, os.path.join(stage, "bin", "norvane-drive"))
        # As docs/updates.md tells publishers to make it.
        subprocess.run(["tar", "-C", stage, "-czf", package, "bin/norvane-drive"], check=True)
        subprocess.run([self.minisign, "-S", "-s", self.sec, "-m", package, "-t",
                        f"norvane-drive {version} {PLATFORM}"], check=True, stdout=subprocess.DEVNULL)
        with open(package + ".minisig") as f:
            signature = f.read()
        feed = {"version": version, "notes": "Version de test", "pub_date": "2026-12-14T09:00:00Z",
                "platforms": {PLATFORM: {"url": self.url("/" + name), "signature": signature}}}
        with open(os.path.join(self.root, "latest.json"), "w") as f:
            json.dump(feed, f)
        return package

    def requests(self):
        path = os.path.join(self.root, "requests.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.strip() for line in f if line.strip()]

    def stop(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait(10)


def alert_text(wd):
    try:
        return wd.request("GET", wd._s("/alert/text"), timeout=5)["value"]
    except AssertionError:  # no such alert (yet)
        return None


def answer_alert(wd, expected_start, accept=True, timeout=60):
    """Waits for the page's message box (alert or confirmation) and answers it."""
    text = wait_for("the page's message box", lambda: alert_text(wd), timeout, 0.2)
    assert text.startswith(expected_start), text
    wd.request("POST", wd._s("/alert/accept" if accept else "/alert/dismiss"), {})
    return text


def ask_for_update(app, version):
    """The preferences panel's button; the confirmation of `version` accepted."""
    app.press("Rechercher une mise à jour")
    answer_alert(app.wd, f"Une mise à jour Norvane Desktop {version} est disponible. Installer maintenant ?")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--next-program", required=True)
    parser.add_argument("--next-version", required=True)
    parser.add_argument("--minisign", required=True)
    parser.add_argument("--openssl", required=True)
    parser.add_argument("--xwindow", required=True)
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()

    scratch = os.environ["NORVANE_SESSION_DIR"]
    os.makedirs(opts.out, exist_ok=True)
    program_log = os.path.join(scratch, "program.log")
    prefix = os.path.join(scratch, "prefix")
    bin_dir = os.path.join(prefix, "bin")
    installed = os.path.join(bin_dir, "norvane-drive")
    os.makedirs(bin_dir)
    shutil.copy2(opts.program, installed)
    original = sha256(installed)

    site = FeedSite(os.path.join(scratch, "site"), opts.minisign, opts.openssl)
    notes = FakeNotifications(os.path.join(ROOT, "testing", "notify", "fake_notifications.py"),
                              os.path.join(scratch, "notifications.jsonl"))
    env = {"NORVANE_TEST_UPDATE_FEED": site.url("/latest.json"), "NORVANE_TEST_UPDATE_CA": site.ca,
           "NORVANE_TEST_UPDATE_PUBKEY": site.public_key_base64()}
    app = Program(installed, program_log, opts.out, env)
    c = Checks()
    try:
        package = site.publish(opts.next_version, opts.next_program)
        app.start()
        pid = app.pid
        c.check("the first start reports the installed version", lambda: wait_for(
            "the first-start notification",
            lambda: any(n["body"] == f"Norvane Desktop {opts.version} est installé et prêt." for n in notes.received()),
            20))
        app.open_panel("preferences")

        def tampered():
            with open(package, "r+b") as f:
                f.seek(os.path.getsize(package) // 2)
                byte = f.read(1)
                f.seek(-1, os.SEEK_CUR)
                f.write(bytes([byte[0] ^ 0x20]))
            ask_for_update(app, opts.next_version)
            answer_alert(app.wd, f"Recherche de mise à jour impossible : {TAMPERED}")
            app.wait_text(".update-banner p", f"Mise à jour impossible : {TAMPERED}")
            app.wait_text(".update-text", f"Erreur de mise à jour : {TAMPERED}")
            app.shot("update-tampered")
            assert sha256(installed) == original, "the installed program changed"
            assert sorted(os.listdir(bin_dir)) == ["norvane-drive"], os.listdir(bin_dir)
            assert os.path.basename(package) in " ".join(site.requests()), site.requests()

        def not_owned():
            site.publish(opts.next_version, opts.next_program)
            before = len(site.requests())
            os.chown(bin_dir, OTHER_USER, OTHER_USER)
            try:
                ask_for_update(app, opts.next_version)
                text = READ_ONLY.format(bin_dir)
                answer_alert(app.wd, f"Recherche de mise à jour impossible : {text}")
                app.wait_text(".update-text", f"Erreur de mise à jour : {text}")
                app.shot("update-not-owned")
            finally:
                os.chown(bin_dir, os.geteuid(), os.getegid())
            assert sha256(installed) == original, "the installed program changed"
            assert site.requests()[before:] == ["/latest.json"], site.requests()[before:]

        def updates_and_restarts():
            owner = bus_owner()
            ask_for_update(app, opts.next_version)
            updated = f"Norvane Desktop a été mise à jour avec succès vers la version {opts.next_version}."
            # The page restarts the program once it is installed; WebDriver's session ends with it.
            wait_for("the completed-update notification",
                     lambda: any(n["body"] == updated for n in notes.received()), 120, 0.5)
            assert sha256(installed) == sha256(opts.next_program), "the new program is not in place"
            assert sorted(os.listdir(bin_dir)) == ["norvane-drive"], os.listdir(bin_dir)
            # The same process id, a new program: re-executed from the installed path, on the bus
            # again under a new connection.
            assert os.path.exists(f"/proc/{pid}") and not zombie(pid), "the program did not come back"
            assert os.readlink(f"/proc/{pid}/exe") == installed, os.readlink(f"/proc/{pid}/exe")
            assert bus_owner() not in (None, owner)
            titled = [n for n in notes.received() if n["body"] == updated]
            assert titled[0]["summary"] == "Norvane Desktop mise à jour", titled[0]
            subprocess.run([opts.xwindow, "shot", TITLE, os.path.join(opts.out, "update-completed.png")], check=True)

        c.check("a tampered package is refused and the installation is unchanged", tampered)
        c.check("an installation of another user is refused before any download", not_owned)
        c.check("a good package is installed, the program restarts and reports it", updates_and_restarts)
        return c.result(program_log)
    finally:
        try:
            app.stop()
        except Exception as e:  # noqa: BLE001 - the checks above report what matters
            print(f"stopping the program: {e}")
        notes.stop()
        site.stop()


if __name__ == "__main__":
    sys.exit(main())
