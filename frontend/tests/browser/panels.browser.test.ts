// The preferences panel and the notification centre in headless Chromium.

import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { deferred } from "../drive/driveBrowser";
import {
  FakeBridge,
  FIXED_TIME,
  programDefaults,
  sampleConfig,
  samplePreferences,
  sampleSession,
  startHarness,
  UPDATE_STEP_COMMANDS,
  WEB_APP_ORIGIN,
  type Harness,
  type OpenedPage,
} from "./harness";

let harness: Harness;

beforeAll(async () => {
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
});

const opened: OpenedPage[] = [];
afterEach(() => {
  for (const { problems, bridge } of opened.splice(0)) {
    expect(problems).toEqual([]);
    expect(bridge?.unhandled ?? []).toEqual([]);
  }
});

async function openPanel(route: "preferences" | "notifications", bridge: FakeBridge): Promise<Page> {
  const result = await harness.open({ bridge });
  opened.push(result);
  await bridge.listening("norvane://navigate");
  await bridge.emit("norvane://navigate", route);
  await result.page.getByRole("dialog").waitFor();
  return result.page;
}

const seconds = (date: Date) => Math.floor(date.getTime() / 1000);

describe("preferences panel", () => {
  /**
   * A program that keeps what it is sent, within its bounds, with an autostart entry that the
   * shell operations switch and report (`entry()` reads it).
   */
  const keepingProgram = () => {
    let held = structuredClone(samplePreferences);
    let entry = false;
    const bridge = new FakeBridge(programDefaults())
      .reply("get_saved_session", sampleSession)
      .reply("list_spaces_real", [])
      .reply("select_spaces", [])
      .handle("get_preferences", () => structuredClone(held))
      .handle("set_preferences", (args) => {
        const sent = args.preferences as typeof held;
        held = { ...sent, poll_interval_secs: Math.min(3600, Math.max(5, sent.poll_interval_secs)) };
        return structuredClone(held);
      })
      .handle("plugin:autostart|is_enabled", () => entry)
      .handle("plugin:autostart|enable", () => void (entry = true))
      .handle("plugin:autostart|disable", () => void (entry = false));
    return Object.assign(bridge, { held: () => held, entry: () => entry });
  };

  it("shows the account, the device and every setting of the program", async () => {
    const page = await openPanel("preferences", keepingProgram());
    const panel = page.getByRole("dialog", { name: "Préférences" });
    await panel.getByText("Notifications Vorta").waitFor();
    const account = panel.locator(".preferences-account");
    expect(await account.locator("dt").allTextContents()).toEqual(["Compte", "Appareil", "Dossier synchronisé", "API"]);
    expect(await account.locator("dd").allTextContents()).toEqual([
      sampleSession.user_email, sampleConfig.device_name, sampleConfig.sync_root, sampleConfig.api_base_url,
    ]);
    expect(await panel.getByRole("switch").evaluateAll((inputs) => inputs.map((i) => (i.parentElement as HTMLElement).textContent))).toEqual([
      "Notifications Vorta",
      "Notifications Mail",
      "Notifications Todo",
      "Notifications Drive",
      "Activer le mode ne pas déranger",
      "Plage silencieuse programmée",
      "Démarrer Norvane Desktop à l'ouverture de session",
    ]);
    // The running version from the program; no update completed in this profile yet.
    await panel.locator(".preferences-app").getByText("0.1.9").waitFor();
    await panel.getByText("Aucune mise à jour OTA enregistrée").waitFor();
    await harness.shot(page, "preferences");
    await panel.locator(".pwa-panel-body").evaluate((body) => body.scrollTo(0, body.scrollHeight));
    await harness.shot(page, "preferences-end");
    await panel.getByRole("button", { name: "Rechercher une mise à jour" }).click();
    await panel.getByText("Norvane Desktop est déjà à jour.").waitFor();
  });

  it("a module switch is stored without touching start at login; a refused change comes back with the program's text", async () => {
    const bridge = keepingProgram();
    const page = await openPanel("preferences", bridge);
    const mail = page.getByRole("switch", { name: "Notifications Mail" });
    await mail.click();
    await expect.poll(() => bridge.callsOf("set_preferences").length).toBe(1);
    const sent = bridge.callsOf("set_preferences")[0].preferences as typeof samplePreferences;
    expect(sent).toEqual({ ...samplePreferences, notifications: { ...samplePreferences.notifications, mail: false } });
    await expect.poll(() => bridge.callsOf("plugin:autostart|is_enabled").length).toBe(1);
    expect(bridge.calls.some((c) => c.cmd === "plugin:autostart|enable" || c.cmd === "plugin:autostart|disable")).toBe(false);

    bridge.refuse("set_preferences", "Impossible d'enregistrer les préférences : disque plein");
    await page.getByRole("switch", { name: "Notifications Drive" }).click();
    await page.getByRole("alert").getByText("Impossible d'enregistrer les préférences : disque plein").waitFor();
    expect(await page.getByRole("switch", { name: "Notifications Drive" }).isChecked()).toBe(true);
    expect(await mail.isChecked()).toBe(false);
    await harness.shot(page, "preferences-refused");
  });

  it("start at login: switched after the save; a failing switch shows what the program stored with the failure", async () => {
    const bridge = keepingProgram();
    const page = await openPanel("preferences", bridge);
    const login = page.getByRole("switch", { name: "Démarrer Norvane Desktop à l'ouverture de session" });
    await login.click();
    await expect.poll(() => bridge.entry()).toBe(true);
    expect(bridge.calls
      .map((c) => c.cmd)
      .filter((cmd) => cmd !== "list_notifications" && !UPDATE_STEP_COMMANDS.has(cmd))
      .slice(-3)).toEqual(["set_preferences", "plugin:autostart|is_enabled", "plugin:autostart|enable"]);
    bridge.refuse("plugin:autostart|disable", "Démarrage automatique impossible : ~/.config/autostart en lecture seule");
    await login.click();
    await page.getByText("Démarrage automatique impossible : ~/.config/autostart en lecture seule").waitFor();
    // The program stored "off": the switch shows it, rather than the value it no longer holds.
    expect(await login.isChecked()).toBe(false);
  });

  it("start at login follows the program when a refused save overlaps a later change that was stored", async () => {
    const bridge = keepingProgram();
    const page = await openPanel("preferences", bridge);
    const login = page.getByRole("switch", { name: "Démarrer Norvane Desktop à l'ouverture de session" });
    const dnd = page.getByRole("switch", { name: "Activer le mode ne pas déranger" });
    // The first save (start at login on) hangs, then fails; the second (do-not-disturb on, built on
    // the first's values) is stored meanwhile, start at login included.
    const first = deferred();
    bridge.handle("set_preferences", () => first.promise);
    await login.click();
    await expect.poll(() => bridge.callsOf("set_preferences").length).toBe(1);
    bridge.handle("set_preferences", (args) => structuredClone(args.preferences));
    await dnd.click();
    await expect.poll(() => bridge.callsOf("set_preferences").length).toBe(2);
    expect(bridge.callsOf("set_preferences")[1].preferences).toMatchObject({ launch_at_login: true, do_not_disturb: { enabled: true } });
    await expect.poll(() => bridge.entry()).toBe(true);
    first.reject("Impossible d'enregistrer les préférences : délai dépassé");
    await page.getByRole("alert").getByText("Impossible d'enregistrer les préférences : délai dépassé").waitFor();
    // What the program holds, not what was shown before the refused change.
    expect(await login.isChecked()).toBe(true);
    expect(await dnd.isChecked()).toBe(true);
    expect(bridge.entry()).toBe(true);
  });

  it("the interval is sent once the field is committed, and shows the value the program kept", async () => {
    const bridge = keepingProgram();
    const page = await openPanel("preferences", bridge);
    const field = page.getByRole("spinbutton");
    await field.fill("");
    await field.pressSequentially("120");
    expect(bridge.callsOf("set_preferences")).toEqual([]);
    await field.press("Enter");
    await expect.poll(() => bridge.callsOf("set_preferences").map((a) => (a.preferences as typeof samplePreferences).poll_interval_secs)).toEqual([120]);
    await field.fill("2");
    await field.blur();
    await expect.poll(() => field.inputValue()).toBe("5");
    await field.fill("");
    await field.blur();
    await expect.poll(() => bridge.callsOf("set_preferences").map((a) => (a.preferences as typeof samplePreferences).poll_interval_secs)).toEqual([120, 2, 60]);
  });

  it("the quiet hours: the schedule shows its two fields, and a time typed is stored in minutes", async () => {
    const bridge = keepingProgram();
    const page = await openPanel("preferences", bridge);
    expect(await page.getByLabel("De", { exact: true }).count()).toBe(0);
    await page.getByRole("switch", { name: "Plage silencieuse programmée" }).click();
    const from = page.getByLabel("De", { exact: true });
    await expect.poll(() => from.inputValue()).toBe("22:00");
    expect(await page.getByLabel("à", { exact: true }).inputValue()).toBe("08:00");
    await from.fill("07:05");
    await expect.poll(() => {
      const last = bridge.callsOf("set_preferences").at(-1)?.preferences as typeof samplePreferences | undefined;
      return last?.do_not_disturb;
    }).toEqual({ enabled: false, schedule_enabled: true, start_minutes: 425, end_minutes: 480 });
    await harness.shot(page, "preferences-schedule");
  });

  it("the test notification goes to the program as a system notification; sign-out returns to the sign-in screen", async () => {
    const bridge = keepingProgram();
    const page = await openPanel("preferences", bridge);
    await page.getByRole("button", { name: "Envoyer une notification de test" }).click();
    await page.getByText("Notification envoyée ✓").waitFor();
    expect(bridge.callsOf("notify")).toEqual([
      { request: { module: "system", title: "Notification de test", body: "Les notifications de Norvane Desktop fonctionnent." } },
    ]);
    await page.getByRole("button", { name: "Se déconnecter" }).click();
    await page.getByRole("dialog", { name: "Drive" }).waitFor();
    expect(bridge.callsOf("logout")).toEqual([{}]);
    await page.getByRole("button", { name: "Se connecter" }).waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
  });

  it("a sign-out that left the keyring entry behind still ends on the sign-in screen, saying so", async () => {
    const incomplete = "Déconnexion incomplète : le jeton n'a pas pu être effacé du coffre système (The name org.freedesktop.secrets was not provided)";
    const bridge = keepingProgram().refuse("logout", incomplete);
    const page = await openPanel("preferences", bridge);
    await page.getByRole("button", { name: "Se déconnecter" }).click();
    const drive = page.getByRole("dialog", { name: "Drive" });
    await drive.getByRole("heading", { name: "Connexion" }).waitFor();
    expect(await drive.getByRole("alert").textContent()).toBe(incomplete);
    await harness.shot(page, "preferences-sign-out-incomplete");
  });

  it("preferences that cannot be loaded show the failure and Réessayer loads them again", async () => {
    const bridge = keepingProgram().refuse("get_preferences", "poisoned lock: another task failed inside");
    const page = await openPanel("preferences", bridge);
    await page.getByText("Impossible de charger les préférences : poisoned lock: another task failed inside").waitFor();
    bridge.reply("get_preferences", structuredClone(samplePreferences));
    await page.getByRole("button", { name: "Réessayer" }).click();
    await page.getByText("Notifications Vorta").waitFor();
  });
});

describe("notification centre", () => {
  const now = seconds(FIXED_TIME);
  const items = [
    { id: "n3", module: "mail", title: "Nouveau message", body: "Luc Bernard : ordre du jour de lundi", created_at: now - 120, read: false, delivered_natively: true },
    { id: "n2", module: "drive", title: "Synchronisation terminée", body: "12 fichier(s) reçu(s)", created_at: now - 3600, read: false, delivered_natively: false },
    { id: "n1", module: "calendar", title: "Réunion d'équipe", body: "", created_at: now - 86400, read: false, delivered_natively: false },
    { id: "n0", module: "system", title: "Norvane Desktop mise à jour", body: "Norvane Desktop 0.1.9 est installé et prêt.", created_at: now - 2 * 86400, read: true, delivered_natively: true },
  ];

  it("lists the notifications with their icon, texts, module and time, and marks, re-reads and clears", async () => {
    const bridge = new FakeBridge(programDefaults()).reply("list_notifications", {
      items, unread_count: 3, do_not_disturb_active: true,
    });
    const page = await openPanel("notifications", bridge);
    const centre = page.getByRole("region", { name: "Centre de notifications" });
    await centre.getByRole("heading", { name: "Notifications (3)" }).waitFor();
    await centre.getByText("Ne pas déranger", { exact: true }).waitFor();
    expect(await centre.locator(".notification-meta").allTextContents()).toEqual([
      "Mail · 10:28",
      "Drive · 09:30",
      "calendar · 13/03/2025 10:30",
      "Système · 12/03/2025 10:30",
    ]);
    expect(await centre.locator(".notification-icon").allTextContents()).toEqual(["✉️", "📁", "🔔", "🖥️"]);
    expect(await centre.locator(".notification-row.unread").count()).toBe(3);
    expect(await centre.locator(".notification-row").first().getAttribute("title")).toBe("Marquer comme lue");
    await harness.shot(page, "notifications");

    const listed = () => bridge.callsOf("list_notifications").length;
    const before = listed();
    await bridge.emit("norvane://notification", items[0]);
    await expect.poll(listed).toBe(before + 1);
    await page.clock.fastForward(15_000);
    await expect.poll(listed).toBe(before + 2);

    await centre.locator(".notification-row").first().click();
    await expect.poll(() => bridge.callsOf("mark_notifications_read")).toEqual([{ id: "n3" }]);
    await expect.poll(listed).toBe(before + 3);
    await centre.getByRole("button", { name: "Tout marquer comme lu" }).click();
    await expect.poll(() => bridge.callsOf("mark_notifications_read")).toEqual([{ id: "n3" }, { id: null }]);
    // the list read after marking still has its rows (an empty one would disable "Vider")
    await expect.poll(listed).toBe(before + 4);
    bridge.reply("list_notifications", { items: [], unread_count: 0, do_not_disturb_active: false });
    await centre.getByRole("button", { name: "Vider" }).click();
    await centre.getByText("Aucune notification.").waitFor();
    expect(bridge.callsOf("clear_notifications")).toEqual([{}]);
    await centre.getByRole("heading", { name: "Notifications", exact: true }).waitFor();
    expect(await centre.getByRole("button", { name: "Tout marquer comme lu" }).isDisabled()).toBe(true);
    expect(await centre.getByRole("button", { name: "Vider" }).isDisabled()).toBe(true);
  });

  it("a failing refresh keeps the previous list under the failure text", async () => {
    const bridge = new FakeBridge(programDefaults()).reply("list_notifications", { items, unread_count: 3, do_not_disturb_active: false });
    const page = await openPanel("notifications", bridge);
    const centre = page.getByRole("region", { name: "Centre de notifications" });
    await centre.getByText("Nouveau message").waitFor();
    bridge.refuse("list_notifications", "poisoned lock: another task failed inside");
    await page.clock.fastForward(15_000);
    await centre.getByRole("alert").getByText("poisoned lock: another task failed inside").waitFor();
    expect(await centre.locator(".notification-row").count()).toBe(4);
  });

  it("outside the program, a notification the framed application asks for appears in the page's own centre", async () => {
    // The bridge is there for the page's start (so the panel can be opened by an event), then goes
    // away: from then on every service answers from the page's own copies.
    const bridge = new FakeBridge(programDefaults());
    const result = await harness.open({ bridge });
    opened.push(result);
    const { page } = result;
    await bridge.listening("norvane://navigate");
    await page.evaluate(() => delete (window as { __NORVANE__?: unknown }).__NORVANE__);
    await page.locator(".pwa-loading").waitFor({ state: "detached" });
    const frame = page.frames().find((f) => f.url().startsWith(WEB_APP_ORIGIN))!;
    await frame.evaluate(() =>
      (window as any).requestToParent({ type: "norvane-desktop-native-notification", module: "todo", title: "Tâche assignée", body: "Relire le contrat" }),
    );
    await bridge.emit("norvane://navigate", "notifications");
    const centre = page.getByRole("region", { name: "Centre de notifications" });
    await centre.getByText("Tâche assignée").waitFor();
    await centre.getByText("Relire le contrat").waitFor();
    expect(await centre.locator(".notification-meta").allTextContents()).toEqual(["Todo · 10:30"]);
    expect(bridge.callsOf("notify")).toEqual([]);
    await harness.shot(page, "notifications-outside-program");
  });
});
