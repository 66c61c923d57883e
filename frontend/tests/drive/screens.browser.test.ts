// Sign-in, folder and spaces screens in headless Chromium, the program played by a fake bridge.

import { describe, expect, it } from "vitest";
import { holdClock } from "../browser/harness";
import { commandsSince, deferred, sampleConfig, sampleSession, signedInBridge, SPACES, useDriveHarness } from "./driveBrowser";

const drive = useDriveHarness();

const SPACES_HINT =
  "Sélectionnez les dossiers métiers à synchroniser localement. Les espaces sensibles « web uniquement » restent accessibles depuis Norvane mais ne sont jamais copiés sur le poste.";

describe("sign-in and folder", () => {
  it("a refused sign-in shows the command's text; the next one goes to the folder screen, where a cancelled chooser keeps the choice and a refused folder shows its text", async () => {
    const bridge = signedInBridge().reply("get_saved_session", null).reply("get_config", { ...sampleConfig, sync_root: null });
    const { page, panel } = await drive.openDrive(bridge);
    await panel.getByRole("heading", { name: "Connexion" }).waitFor();
    expect(await panel.locator("p.muted").textContent()).toBe(
      "Connectez-vous avec votre compte Norvane. Vos espaces et droits d’accès seront chargés depuis Norvane Drive.",
    );
    const email = panel.getByLabel("Email");
    await expect.poll(() => email.evaluate((input) => input === document.activeElement)).toBe(true);
    expect(await panel.getByLabel("Mot de passe").getAttribute("placeholder")).toBe("••••••••");

    // The browser's own checks first: nothing is sent with an empty password.
    await email.fill("jeanne.martin@kvt.fr");
    await panel.getByRole("button", { name: "Se connecter" }).click();
    expect(bridge.callsOf("login_real")).toEqual([]);

    bridge.refuse("login_real", "Connexion refusée par l'API Azure Norvane Drive (401 Unauthorized) : Identifiants invalides");
    await panel.getByLabel("Mot de passe").fill(" secret ");
    await panel.getByRole("button", { name: "Se connecter" }).click();
    const alert = panel.getByRole("alert");
    await expect.poll(() => alert.textContent()).toBe("Connexion refusée par l'API Azure Norvane Drive (401 Unauthorized) : Identifiants invalides");
    expect(bridge.callsOf("login_real")).toEqual([{ email: "jeanne.martin@kvt.fr", password: " secret " }]);
    await drive.shot(page, "drive-login-refused");

    const answer = deferred();
    bridge.handle("login_real", () => answer.promise);
    await panel.getByRole("button", { name: "Se connecter" }).click();
    const busy = panel.getByRole("button", { name: "Connexion…" });
    await busy.waitFor();
    expect(await busy.isDisabled()).toBe(true);
    expect(await alert.count()).toBe(0);
    answer.resolve(sampleSession);

    await panel.getByRole("heading", { name: "Dossier Norvane Drive" }).waitFor();
    expect(await panel.locator("p.muted").textContent()).toBe(
      "Bonjour Jeanne Martin. Choisissez le dossier local qui contiendra vos fichiers synchronisés.",
    );
    expect(await panel.locator("code.folder-path").textContent()).toBe("Aucun dossier sélectionné");
    const proceed = panel.getByRole("button", { name: "Continuer" });
    expect(await proceed.isDisabled()).toBe(true);
    await drive.shot(page, "drive-folder-empty");

    const chosen = ["/home/jeanne/Norvane Drive", null];
    bridge.handle("plugin:dialog|open", () => chosen.shift());
    await panel.getByRole("button", { name: "Choisir un dossier…" }).click();
    await expect.poll(() => panel.locator("code.folder-path").textContent()).toBe("/home/jeanne/Norvane Drive");
    await panel.getByRole("button", { name: "Choisir un dossier…" }).click();
    await expect.poll(() => bridge.callsOf("plugin:dialog|open").length).toBe(2);
    expect(bridge.callsOf("plugin:dialog|open")[1]).toEqual({ directory: true, multiple: false, title: "Choisir le dossier Norvane Drive" });
    expect(await panel.locator("code.folder-path").textContent()).toBe("/home/jeanne/Norvane Drive");
    expect(await proceed.isDisabled()).toBe(false);

    bridge.refuse("set_sync_root", "Le dossier n'existe pas : /home/jeanne/Norvane Drive");
    await proceed.click();
    await expect.poll(() => panel.getByRole("alert").textContent()).toBe("Le dossier n'existe pas : /home/jeanne/Norvane Drive");
    await drive.shot(page, "drive-folder-refused");

    // Stored: the configuration is read again so every screen shows the folder, then the spaces.
    bridge.reply("set_sync_root", null).reply("get_config", sampleConfig);
    const from = bridge.calls.length;
    await proceed.click();
    await panel.getByRole("heading", { name: "Espaces à synchroniser" }).waitFor();
    await expect.poll(() => commandsSince(bridge, from).slice(0, 3)).toEqual(["set_sync_root", "get_config", "list_spaces_real"]);
    expect(bridge.callsOf("set_sync_root").at(-1)).toEqual({ path: "/home/jeanne/Norvane Drive" });
  });
});

describe("spaces", () => {
  it("shows the badges, keeps a narrower saved selection without saving it, and synchronises it once, the button held while its call runs", async () => {
    const bridge = signedInBridge();
    const { page, panel } = await drive.openDrive(bridge);
    await panel.getByRole("heading", { name: "Espaces à synchroniser" }).waitFor();
    const rows = panel.locator(".space-list li");
    await expect.poll(() => rows.count()).toBe(4);
    await panel.getByText("Chargement des espaces depuis Norvane Drive…").waitFor({ state: "detached" });
    expect(await panel.locator("p.muted").first().textContent()).toBe(SPACES_HINT);
    expect(await rows.locator(".space-name").allTextContents()).toEqual(SPACES.map((s) => s.name));
    expect(await rows.locator(".badge").allTextContents()).toEqual(["kvt", "sensible", "web uniquement", "template"]);
    expect(await rows.locator(".badge").evaluateAll((badges) => badges.map((b) => b.className))).toEqual([
      "badge", "badge badge-sensitive", "badge badge-weblonly", "badge",
    ]);
    expect(await rows.evaluateAll((items) => items.map((li) => li.className))).toEqual(["", "", "space-disabled", ""]);
    const boxes = rows.locator("input[type=checkbox]");
    expect(await boxes.evaluateAll((inputs) => inputs.map((i) => [(i as HTMLInputElement).checked, (i as HTMLInputElement).disabled]))).toEqual([
      [true, false], [false, false], [false, true], [false, false],
    ]);
    // The saved selection stands: nothing was saved at load.
    expect(bridge.callsOf("select_spaces")).toEqual([]);
    await panel.getByRole("button", { name: "Synchroniser 1 espace(s)" }).waitFor();
    await drive.shot(page, "drive-spaces");

    await boxes.nth(3).check();
    await panel.getByRole("button", { name: "Synchroniser 2 espace(s)" }).waitFor();
    await boxes.nth(0).uncheck();
    await boxes.nth(0).check();

    const saved = deferred();
    bridge.handle("select_spaces", () => saved.promise);
    await panel.getByRole("button", { name: "Synchroniser 2 espace(s)" }).click();
    await expect.poll(() => bridge.callsOf("select_spaces").length).toBe(1);
    expect(await panel.getByRole("button", { name: "Synchroniser 2 espace(s)" }).isDisabled()).toBe(true);
    await panel.getByRole("button", { name: "Synchroniser 2 espace(s)" }).click({ force: true });
    const from = bridge.calls.length;
    saved.resolve([SPACES[0]!.id, SPACES[3]!.id]);
    await panel.getByRole("heading", { name: "Synchronisation", exact: true }).waitFor();
    expect(bridge.callsOf("select_spaces")).toEqual([{ spaceIds: [SPACES[3]!.id, SPACES[0]!.id] }]);
    expect(commandsSince(bridge, from)[0]).toBe("run_pull_sync");
    expect(bridge.callsOf("run_pull_sync")).toHaveLength(1);
  });

  it("with nothing saved, every allowed space is ticked and saved at load; a list without an allowed space saves nothing", async () => {
    const bridge = signedInBridge().reply("get_config", { ...sampleConfig, selected_space_ids: [] });
    const { panel } = await drive.openDrive(bridge);
    await expect.poll(() => bridge.callsOf("select_spaces")).toEqual([{ spaceIds: [SPACES[0]!.id, SPACES[1]!.id, SPACES[3]!.id] }]);
    await panel.getByRole("button", { name: "Synchroniser 3 espace(s)" }).waitFor();

    bridge.reply("list_spaces_real", [SPACES[2]]);
    await panel.getByRole("button", { name: "Réessayer" }).click();
    await expect.poll(() => panel.locator(".space-list li").count()).toBe(1);
    const none = panel.getByRole("button", { name: "Synchroniser 0 espace(s)" });
    await none.waitFor();
    expect(await none.isDisabled()).toBe(true);
    expect(bridge.callsOf("select_spaces")).toHaveLength(1);
  });

  it("gives up after 15 s: the time-out text, the sample spaces and the offline note; the late answer changes nothing", async () => {
    const bridge = signedInBridge();
    const late = deferred();
    bridge.handle("list_spaces_real", () => late.promise);
    const { page, panel } = await drive.openDrive(bridge);
    await expect.poll(() => bridge.callsOf("list_spaces_real").length).toBe(1);
    await holdClock(page);
    const loading = panel.getByText("Chargement des espaces depuis Norvane Drive…");
    await loading.waitFor();
    expect(await panel.getByRole("button", { name: "Réessayer" }).isDisabled()).toBe(true);
    await page.clock.runFor(12_000);
    expect(await loading.isVisible()).toBe(true);
    await page.clock.runFor(3_500);
    const alert = panel.getByRole("alert");
    await alert.waitFor();
    expect(await alert.locator(":scope > p").textContent()).toBe(
      "Mode hors ligne de secours affiché. La synchronisation réelle reprendra quand l’API sera joignable.",
    );
    expect(await alert.textContent()).toBe(
      "Chargement des espaces trop long. Vérifiez la connexion puis réessayez." +
        "Mode hors ligne de secours affiché. La synchronisation réelle reprendra quand l’API sera joignable.",
    );
    const names = () => panel.locator(".space-name").allTextContents();
    expect(await names()).toEqual(["KVT — Documents généraux", "Établissement — CH Démo", "DPO/RSSI — Preuves", "Templates & liasses"]);
    expect(await loading.count()).toBe(0);
    await drive.shot(page, "drive-spaces-timeout");

    late.resolve([{ ...SPACES[0], name: "Réponse tardive" }]);
    await page.waitForTimeout(300);
    expect(await names()).not.toContain("Réponse tardive");
    expect(await alert.isVisible()).toBe(true);
    expect(bridge.callsOf("select_spaces")).toEqual([]);
  });

  it("an expired session ends on sign-in, which says why once", async () => {
    const bridge = signedInBridge().refuse("list_spaces_real", "Session expirée : reconnectez-vous");
    const { page, panel } = await drive.openDrive(bridge);
    await panel.getByRole("heading", { name: "Connexion" }).waitFor();
    await expect.poll(() => panel.getByRole("alert").textContent()).toBe("Session expirée : reconnectez-vous à Norvane Drive.");
    await drive.shot(page, "drive-login-expired");

    await panel.getByRole("button", { name: "Fermer le panneau" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await bridge.emit("norvane://navigate", "drive");
    await panel.getByRole("heading", { name: "Connexion" }).waitFor();
    expect(await panel.getByRole("alert").count()).toBe(0);
  });

  it("any other failure shows its text over the sample spaces; Réessayer loads again", async () => {
    const bridge = signedInBridge().refuse("list_spaces_real", "API Drive a refusé la requête (HTTP 503 Service Unavailable)");
    const { panel } = await drive.openDrive(bridge);
    const alert = panel.getByRole("alert");
    await alert.waitFor();
    expect(await alert.textContent()).toContain("API Drive a refusé la requête (HTTP 503 Service Unavailable)");
    expect(await panel.locator(".space-list li").count()).toBe(4);
    bridge.reply("list_spaces_real", SPACES.slice(0, 2));
    await panel.getByRole("button", { name: "Réessayer" }).click();
    await alert.waitFor({ state: "detached" });
    await expect.poll(() => panel.locator(".space-name").allTextContents()).toEqual([SPACES[0]!.name, SPACES[1]!.name]);
  });
});
