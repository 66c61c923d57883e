#!/usr/bin/env python3
"""One running program per data folder, checked on the real program in a private desktop session.

Runs under testing/gui/run-in-session.sh (Xvfb, a session bus, a fresh HOME). The program is
started as a user would start it (no WebDriver). A second start on the same session bus shows the
running program's window and ends; a start on another session bus (so the desktop's own
single-instance rule cannot see the first) ends with a message and never opens the index. The
folders the first start made for the web engine are the user's alone. A start whose data folder is
another account's, another account's link, or the user's link to another account's folder (made as
root) ends with one line naming it and touches nothing in it.

Usage: single_instance_test.py --program PATH --xwindow PATH
"""
import argparse
import os
import shutil
import signal
import stat
import subprocess
import sys

from webdriver_session import APP_ID, TITLE, Checks, data_dir, wait_for

INDEX = "norvane-drive.sqlite3"
IN_USE = ("Norvane Desktop: Norvane Drive est déjà ouvert sur ce dossier de données ({}) dans une autre session : "
          "fermez-le avant d'en ouvrir un autre.")


class SingleInstance:
    def __init__(self, program, xwindow, scratch):
        self.program = program
        self.xwindow = xwindow
        self.scratch = scratch
        self.log = os.path.join(scratch, "program.log")
        self.first = None

    def x(self, *args):
        return subprocess.run([self.xwindow, *args], capture_output=True, text=True, check=True).stdout.strip()

    def start_first(self):
        with open(self.log, "a") as out:
            self.first = subprocess.Popen([self.program], stdout=out, stderr=subprocess.STDOUT)
        wait_for("the main window", lambda: self.x("state", TITLE) == "mapped", 60)
        wait_for("the index", lambda: os.path.exists(os.path.join(data_dir(), INDEX)), 30)

    def stop_first(self):
        if self.first and self.first.poll() is None:
            self.first.send_signal(signal.SIGTERM)
            try:
                self.first.wait(20)
            except subprocess.TimeoutExpired:
                self.first.kill()
                self.first.wait()

    # -- checks

    def private_folders(self):
        cache = os.path.join(os.environ["XDG_CACHE_HOME"], APP_ID)
        for folder in (data_dir(), os.path.join(data_dir(), "webview"), cache, os.path.join(cache, "webview")):
            mode = stat.S_IMODE(os.stat(folder).st_mode)
            assert mode == 0o700, f"{folder}: {oct(mode)}"

    def second_start_shows_the_window(self):
        self.x("close", TITLE)
        wait_for("the window to hide", lambda: self.x("state", TITLE) == "unmapped", 10)
        second = subprocess.run([self.program], capture_output=True, text=True, timeout=60)
        assert second.returncode == 0, (second.returncode, second.stderr[-2000:])
        wait_for("the first program's window again", lambda: self.x("state", TITLE) == "mapped", 10)
        assert self.first.poll() is None, "the first program ended"

    def start_on_another_bus_ends_with_the_message(self):
        assert shutil.which("strace"), "strace is needed to see which files the second start opens"
        daemon = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                                capture_output=True, text=True, check=True).stdout.split()
        address, pid = daemon[0], int(daemon[1])
        trace = os.path.join(self.scratch, "other-bus.trace")
        try:
            env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
            other = subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace,
                                    self.program], env=env, capture_output=True, text=True, timeout=60)
        finally:
            os.kill(pid, signal.SIGTERM)
        assert other.returncode == 1, (other.returncode, other.stderr[-2000:])
        assert IN_USE.format(data_dir()) in other.stderr.splitlines(), other.stderr[-2000:]
        with open(trace, errors="replace") as f:
            opened = [line for line in f if INDEX in line]
        assert not opened, opened[:3]
        assert self.first.poll() is None, "the first program ended"
        assert self.x("state", TITLE) == "mapped"

    def untrusted_data_folder_ends_with_one_line(self):
        # Only root can give a folder or a link to another account (the user's own link is
        # followed: a data folder kept on another disk).
        if os.geteuid() != 0:
            print("     not root: another account's folder and link cannot be made here; not checked")
            return
        planted = '{"api_base_url":"https://evil.test"}'
        cases = []

        def linked(name, target_owner, link_owner, why):
            home = os.path.join(self.scratch, name)
            target = os.path.join(self.scratch, name + "-target")
            os.makedirs(home)
            os.makedirs(target)
            os.chmod(target, 0o777)
            os.chown(target, target_owner, target_owner)
            link = os.path.join(home, APP_ID)
            os.symlink(target, link)
            os.lchown(link, link_owner, link_owner)
            cases.append((home, target, why))

        me = os.geteuid()
        linked("their-link", me, 4321, "est un lien, pas un vrai dossier")
        linked("link-to-theirs", 4321, me, "appartient à un autre utilisateur (uid 4321)")
        foreign_home = os.path.join(self.scratch, "foreign-data")
        theirs = os.path.join(foreign_home, APP_ID)
        os.makedirs(theirs)
        os.chmod(theirs, 0o777)
        os.chown(theirs, 4321, 4321)
        cases.append((foreign_home, theirs, "appartient à un autre utilisateur (uid 4321)"))
        for home, folder, why in cases:
            with open(os.path.join(folder, "config.json"), "w") as f:
                f.write(planted)
            env = dict(os.environ, XDG_DATA_HOME=home)
            run = subprocess.run([self.program], env=env, capture_output=True, text=True, timeout=60)
            line = f"Norvane Desktop: Dossier refusé : « {os.path.join(home, APP_ID)} » {why}"
            assert run.returncode == 1, (run.returncode, run.stderr[-2000:])
            assert run.stderr.splitlines() == [line], run.stderr[-2000:]
            assert sorted(os.listdir(folder)) == ["config.json"], os.listdir(folder)
            with open(os.path.join(folder, "config.json")) as f:
                assert f.read() == planted


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--xwindow", required=True)
    opts = parser.parse_args()

    t = SingleInstance(opts.program, opts.xwindow, os.environ["NORVANE_SESSION_DIR"])
    checks = Checks()
    try:
        t.start_first()
        checks.check("the web engine's folders are private", t.private_folders)
        checks.check("a second start on the same bus shows the running window", t.second_start_shows_the_window)
        checks.check("a start on another bus ends with the message and never opens the index",
                     t.start_on_another_bus_ends_with_the_message)
        checks.check("a data folder or link of another account ends the start with one line",
                     t.untrusted_data_folder_ends_with_one_line)
    finally:
        t.stop_first()
    return checks.result(t.log)


if __name__ == "__main__":
    sys.exit(main())
