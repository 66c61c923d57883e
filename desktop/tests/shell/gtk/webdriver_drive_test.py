#!/usr/bin/env python3
"""The Drive screens of the real program against the fake Drive API server and the blob store.

A new user signs in, chooses the folder (the test build's folder chooser answers the folder named
by NORVANE_TEST_CHOSEN_FOLDER), sees the spaces, synchronises and finds the files on disk; frees a
file's space and gets it back; exports the journal; narrows the selection, which a restart of the
program keeps. Screenshots of each screen go to --out.

Runs inside testing/gui/run-in-session.sh with the CTest fixture `net_services` (azurite); the test
starts a Drive server of its own (seeded below, its blobs in a container of its own).

Usage: webdriver_drive_test.py --program PATH --fake-drive PATH --out DIR
"""
import argparse
import json
import os
import subprocess
import sys
import time
import uuid

from webdriver_session import Checks, Program, data_dir, read_json, wait_equal, wait_for, write_config, \
    write_private_json, xpath_text

EMAIL = "camille.test@norvane.test"
PASSWORD = "mot-de-passe-de-test"
DISPLAY_NAME = "Camille Test"
ATLAS = "7d0f1c52-0000-4b8a-9c11-00000000a71a"
PERSO = "7d0f1c52-0000-4b8a-9c11-0000000fe250"
DIRECTION = "7d0f1c52-0000-4b8a-9c11-00000000d12e"
SPACES = [
    {"id": ATLAS, "name": "Projet Atlas", "slug": "projet-atlas", "type": "équipe", "sensitivity": "standard",
     "sync_policy": "allowed"},
    {"id": PERSO, "name": "Espace personnel", "slug": "personnel", "type": "personnel", "sensitivity": "standard",
     "sync_policy": "allowed"},
    {"id": DIRECTION, "name": "Direction — Confidentiel", "slug": "direction", "type": "direction",
     "sensitivity": "dpo_restricted", "sync_policy": "web_only"},
]
# (space, path in the space, content); on disk at <folder>/<slug><path>
FILES = [
    (ATLAS, "/Lisez-moi.md", "# Projet Atlas\n\nBienvenue.\n"),
    (ATLAS, "/Planning/planning-2025.csv", "semaine;tâche\n1;lancement\n2;revue\n"),
    (PERSO, "/Notes/idées.txt", "Idées en vrac :\n- tester la synchronisation\n" * 40),
    (DIRECTION, "/Comptes/budget.csv", "poste;montant\nSalaires;1 250 000\n"),
]
FREED = (PERSO, "/Notes/idées.txt")


def slug_of(space_id):
    return next(s["slug"] for s in SPACES if s["id"] == space_id)


def read_env_file(path):
    with open(path, encoding="utf-8") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


class DriveServer:
    """A fake Drive API server of this test's own, seeded, its blobs in the shared azurite."""

    def __init__(self, exe, scratch):
        env_file = os.environ.get("NORVANE_FIXTURE_ENV")
        assert env_file and os.path.exists(env_file), "the net_services fixture (azurite) is not running"
        fixture = read_env_file(env_file)
        seed = {
            "users": [{"email": EMAIL, "password": PASSWORD, "display_name": DISPLAY_NAME}],
            "spaces": SPACES,
            "files": [{"space_id": s, "path": p, "text": t} for s, p, t in FILES],
        }
        seed_path = os.path.join(scratch, "seed.json")
        with open(seed_path, "w", encoding="utf-8") as f:
            json.dump(seed, f, ensure_ascii=False)
        env = dict(os.environ, NORVANE_AZURITE_ACCOUNT_KEY=fixture["NORVANE_AZURITE_ACCOUNT_KEY"])
        self.out = open(os.path.join(scratch, "fake-drive.out"), "w+")
        self.proc = subprocess.Popen(
            [exe, "--seed", seed_path, "--azurite-endpoint", fixture["NORVANE_AZURITE_ENDPOINT"],
             "--azurite-account", fixture["NORVANE_AZURITE_ACCOUNT"],
             "--azurite-container", "gui-" + uuid.uuid4().hex[:12]],
            env=env, stdout=self.out, stderr=subprocess.STDOUT)
        try:
            self.url = wait_for("the Drive server", self._base_url, 30)
        except AssertionError:
            self.stop()
            raise

    def _base_url(self):
        assert self.proc.poll() is None, "the Drive server ended: " + open(self.out.name).read()
        with open(self.out.name) as f:
            lines = f.readlines()
        return next((line.strip()[len("BASE_URL="):] for line in lines
                     if line.startswith("BASE_URL=") and line.endswith("\n")), None)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def row_xpath(local_path_end):
    """The files screen's row whose path ends with `local_path_end`."""
    return (f"//li[contains(@class, 'file-row')][.//code[substring(normalize-space(.), "
            f"string-length(normalize-space(.)) - string-length({xpath_text(local_path_end)}) + 1) = "
            f"{xpath_text(local_path_end)}]]")


class DriveChecks:
    def __init__(self, program, folder):
        self.p = program
        self.folder = folder

    def on_disk(self, space_id, path):
        return os.path.join(self.folder, slug_of(space_id) + path)

    def heading(self, text, timeout=20):
        self.p.wait_text(".pwa-panel h1", text, timeout)

    def sign_in_and_choose_the_folder(self):
        self.p.open_panel("drive")
        self.heading("Connexion")
        self.p.shot("27-login")
        self.p.fill("input[type=email]", EMAIL)
        self.p.fill("input[type=password]", PASSWORD)
        self.p.press("Se connecter")
        self.heading("Dossier Norvane Drive")
        self.p.wait_text(".pwa-panel p.muted", f"Bonjour {DISPLAY_NAME}. Choisissez le dossier local qui contiendra "
                                               "vos fichiers synchronisés.")
        self.p.press("Choisir un dossier…")
        self.p.wait_text(".folder-path", self.folder)
        self.p.shot("27-folder")
        self.p.press("Continuer")
        self.heading("Espaces à synchroniser")
        assert read_json(os.path.join(data_dir(), "config.json"))["sync_root"] == self.folder

    def space_rows(self):
        return self.p.wd.run("""
return [...document.querySelectorAll('.space-list li')].map((li) => ({
  name: li.querySelector('.space-name').textContent, badge: li.querySelector('.badge').textContent,
  disabled: li.classList.contains('space-disabled'), checked: li.querySelector('input').checked}));""")

    def spaces_listed_and_preselected(self):
        expected = [
            {"name": "Projet Atlas", "badge": "équipe", "disabled": False, "checked": True},
            {"name": "Espace personnel", "badge": "personnel", "disabled": False, "checked": True},
            {"name": "Direction — Confidentiel", "badge": "web uniquement", "disabled": True, "checked": False},
        ]
        # the list shows first, its preselection a moment later
        wait_equal("the spaces, preselected", self.space_rows, expected, 15)
        self.p.button("Synchroniser 2 espace(s)")
        # nothing was saved before: every allowed space is, at once
        wait_for("the preselection saved", lambda: read_json(os.path.join(data_dir(), "config.json"))[
            "selected_space_ids"] == [ATLAS, PERSO], 10)
        self.p.shot("27-spaces")

    def synchronise(self):
        self.p.press("Synchroniser 2 espace(s)")
        self.heading("Synchronisation")
        # The pull is started without waiting for it, so the screen's first reading may still be the
        # state from before it: wait for the files and the synchronised state together.
        def on_disk():
            found = {}
            for space_id, path, _ in FILES:
                target = self.on_disk(space_id, path)
                if os.path.exists(target):
                    with open(target, encoding="utf-8") as f:
                        found[(space_id, path)] = f.read()
            return found

        expected = {(space_id, path): content for space_id, path, content in FILES if space_id != DIRECTION}
        wait_for("Synchronisé ✓ with the files on disk",
                 lambda: on_disk() == expected and self.p.texts(".sync-state") == ["Synchronisé ✓"], 90)
        # (the background task's first pass may have run a pull of its own just before or after)
        self.p.wait_text(".pull-progress p", "Réception : Terminé ✓ (3/3 — 100 %)", 15)
        self.p.shot("27-status-synchronised")

    def counters(self):
        return self.p.wd.run("return Object.fromEntries([...document.querySelectorAll('.compact-stats > div')]"
                             ".map((d) => [d.querySelector('dt').textContent, d.querySelector('dd').textContent]))")

    def free_space_then_download(self):
        self.p.press("Fichiers locaux")
        self.heading("Fichiers Drive locaux")
        wait_for("the three files", lambda: len(self.p.elements(".file-row")) == 3, 15)
        self.p.shot("27-files")
        space_id, path = FREED
        target = self.on_disk(space_id, path)
        row = row_xpath(slug_of(space_id) + path)
        size = os.path.getsize(target)
        self.p.press("Libérer l'espace", within=row)
        self.p.wait_text(".files-card p.success", f"{size / 1024:.1f} Ko libérés localement.")
        self.p.wait_text(".pill.pin-evicted", "Cloud-only")
        assert not os.path.exists(target), "the freed file is still on disk"
        assert self.counters() == {"Fichiers": "3", "Cloud-only": "1", "À traiter": "0", "Conflits": "0"}
        self.p.shot("27-files-freed")

        self.p.press("Télécharger", within=row)
        self.p.wait_text(".files-card p.success", "Téléchargement relancé : le fichier restera évictable.")
        wait_for("the file back on disk", lambda: os.path.exists(target), 60)
        with open(target, encoding="utf-8") as f:
            assert f.read() == dict(((s, p), c) for s, p, c in FILES)[FREED]
        # the pull that brought it back has ended before the list says so
        wait_for("the pull to end", lambda: not self.p.command("pull_progress")["running"], 60)
        self.p.press("Actualiser")
        wait_for("the row evictable again", lambda: self.p.wd.find(
            "xpath", row + "//span[contains(@class, 'pin-unpinned')][normalize-space(.)='Local évictable']"), 15)
        assert not self.p.elements(".pill.pin-evicted")
        self.p.shot("27-files-downloaded")

    def export_the_journal(self):
        self.p.press("Diagnostic sync")
        self.heading("Synchronisation")
        self.p.wait_text(".sync-log-list li", lambda t: t != "", 15)
        self.p.press("Exporter le journal")
        path = self.p.wait_text(".sync-diagnostics p.success code", lambda t: t.endswith(".log"), 15)
        self.p.wait_text(".sync-diagnostics p.success", "Journal exporté : " + path)
        assert os.path.dirname(path) == os.path.join(data_dir(), "logs"), path
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        assert lines and all(line.strip() for line in lines), lines
        self.p.wd.run("document.querySelector('.sync-diagnostics p.success').scrollIntoView({block: 'center'});")
        self.p.shot("27-journal-exported")

    def narrower_selection_survives_a_restart(self):
        # The page starts again: with a session and a folder it opens on the spaces.
        self.p.wd.refresh()
        self.p.wait_page()
        self.p.open_panel("drive")
        self.heading("Espaces à synchroniser")
        self.p.button("Synchroniser 2 espace(s)")
        perso = f"//li[.//span[@class='space-name'][normalize-space(.)='Espace personnel']]//input"
        self.p.wd.click(self.p.wd.find("xpath", perso)[0])
        self.p.press("Synchroniser 1 espace(s)")
        self.heading("Synchronisation")
        wait_for("the narrower selection saved", lambda: read_json(os.path.join(data_dir(), "config.json"))[
            "selected_space_ids"] == [ATLAS], 10)

        self.p.stop()
        self.p.start()
        self.p.open_panel("drive")
        self.heading("Espaces à synchroniser")
        wait_equal("the saved selection ticked", lambda: [(r["name"], r["checked"]) for r in self.space_rows()],
                   [("Projet Atlas", True), ("Espace personnel", False), ("Direction — Confidentiel", False)], 20)
        self.p.button("Synchroniser 1 espace(s)")
        # showing the screen again saved nothing wider
        time.sleep(1)
        assert read_json(os.path.join(data_dir(), "config.json"))["selected_space_ids"] == [ATLAS]
        self.p.shot("27-spaces-after-restart")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--fake-drive", required=True)
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()

    scratch = os.environ["NORVANE_SESSION_DIR"]
    log = os.path.join(scratch, "program.log")
    folder = os.path.join(os.environ["HOME"], "Norvane Drive")
    os.makedirs(folder)
    server = DriveServer(opts.fake_drive, scratch)
    checks = Checks()
    program = Program(opts.program, log, opts.out, env={"NORVANE_TEST_CHOSEN_FOLDER": folder})
    try:
        write_config(server.url)
        # No background pass comes between the test's own steps.
        write_private_json(os.path.join(data_dir(), "preferences.json"), {"poll_interval_secs": 3600})
        program.start()
        c = DriveChecks(program, folder)
        steps = [
            ("sign in and choose the folder", c.sign_in_and_choose_the_folder),
            ("the spaces, the allowed ones preselected and saved", c.spaces_listed_and_preselected),
            ("synchronise: Synchronisé ✓ and the files on disk", c.synchronise),
            ("Libérer l'espace, then Télécharger and a pull bring the file back", c.free_space_then_download),
            ("Exporter le journal writes the file it names", c.export_the_journal),
            ("a narrower selection survives a restart", c.narrower_selection_survives_a_restart),
        ]
        for name, step in steps:
            # each step starts where the previous one ended
            if not checks.check(name, step):
                break
    finally:
        program.stop()
        server.stop()
    return checks.result(log, os.path.join(opts.out, "logs-drive"))


if __name__ == "__main__":
    sys.exit(main())
