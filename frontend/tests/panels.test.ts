import { afterEach, describe, expect, it, vi } from "vitest";
import { notificationHeading } from "../src/panels/NotificationCenter";
import { pollIntervalFromField, updateResultText } from "../src/panels/PreferencesPanel";
import {
  applyPreferences,
  clearNotifications,
  defaultPreferences,
  desktopNotify,
  isDoNotDisturbActive,
  isNativeDeliveryAllowed,
  listNotifications,
  loadPreferences,
  markNotificationsRead,
  minutesToTimeText,
  notificationIcon,
  notificationModuleLabel,
  notificationTimeText,
  onNotification,
  PAGE_NOTIFICATION_LIMIT,
  resetServiceFallback,
  StartAtLoginFailure,
  timeTextToMinutes,
  type AppPreferences,
  type DoNotDisturb,
} from "../src/services";
import { installBrowserWindow, installFakeShell } from "./fakeShell";

afterEach(() => {
  vi.unstubAllGlobals();
  resetServiceFallback();
});

describe("schedule time texts", () => {
  it.each([
    ["", 0],
    ["00:00", 0],
    ["7:05", 425],
    [" 07:05 ", 425],
    ["23:59", 1439],
    ["25:70", 1439],
    ["7h05", 0],
    ["7:5", 0],
    ["123:00", 0],
    ["-1:00", 0],
  ])("%j reads as minute %d", (text, minutes) => {
    expect(timeTextToMinutes(text)).toBe(minutes);
  });

  it.each([
    [0, "00:00"],
    [425, "07:05"],
    [1439, "23:59"],
    [1500, "23:59"],
    [-3, "00:00"],
    [89.6, "01:30"],
  ])("minute %d shows as %j", (minutes, text) => {
    expect(minutesToTimeText(minutes)).toBe(text);
  });
});

describe("do-not-disturb", () => {
  const dnd = (patch: Partial<DoNotDisturb>): DoNotDisturb => ({
    enabled: false, schedule_enabled: true, start_minutes: 1320, end_minutes: 480, ...patch,
  });
  it.each([
    ["over midnight, 23:00", dnd({}), 1380, true],
    ["over midnight, 07:59", dnd({}), 479, true],
    ["over midnight, 08:00", dnd({}), 480, false],
    ["over midnight, 12:00", dnd({}), 720, false],
    ["same day, inside", dnd({ start_minutes: 600, end_minutes: 720 }), 600, true],
    ["same day, end excluded", dnd({ start_minutes: 600, end_minutes: 720 }), 720, false],
    ["equal bounds", dnd({ start_minutes: 600, end_minutes: 600 }), 600, false],
    ["equal bounds, switched on", dnd({ start_minutes: 600, end_minutes: 600, enabled: true }), 600, true],
    ["schedule off", dnd({ schedule_enabled: false }), 1380, false],
    ["switched on, schedule off", dnd({ schedule_enabled: false, enabled: true }), 720, true],
  ])("%s", (_case, rule, minute, active) => {
    expect(isDoNotDisturbActive(rule, minute)).toBe(active);
  });

  it.each([
    ["a switched-on module", "mail", defaultPreferences, true],
    ["system has no switch and always shows", "system", { ...defaultPreferences, notifications: { vorta: false, mail: false, todo: false, drive: false } }, true],
    ["a switched-off module", "drive", { ...defaultPreferences, notifications: { ...defaultPreferences.notifications, drive: false } }, false],
    ["a module without a switch", "calendar", defaultPreferences, false],
    ["do-not-disturb silences system too", "system", { ...defaultPreferences, do_not_disturb: { ...defaultPreferences.do_not_disturb, enabled: true } }, false],
  ])("page delivery: %s", (_case, module, prefs, allowed) => {
    expect(isNativeDeliveryAllowed(prefs as AppPreferences, module, 720)).toBe(allowed);
  });
});

describe("notification centre texts", () => {
  it.each([
    [3, "Notifications (3)"],
    [0, "Notifications"],
  ])("heading with %d unread", (count, heading) => {
    expect(notificationHeading(count)).toBe(heading);
  });

  it.each([
    ["vorta", "💬", "Vorta"],
    ["mail", "✉️", "Mail"],
    ["todo", "✅", "Todo"],
    ["drive", "📁", "Drive"],
    ["system", "🖥️", "Système"],
    ["calendar", "🔔", "calendar"],
    ["constructor", "🔔", "constructor"],
  ])("module %j shows %s and %j", (module, icon, label) => {
    expect(notificationIcon(module)).toBe(icon);
    expect(notificationModuleLabel(module)).toBe(label);
  });

  it("shows the time alone today and the date before it on another day", () => {
    vi.stubEnv("TZ", "Europe/Paris");
    const now = new Date(2025, 2, 14, 10, 30);
    const today = Math.floor(new Date(2025, 2, 14, 8, 5).getTime() / 1000);
    const yesterday = Math.floor(new Date(2025, 2, 13, 23, 59).getTime() / 1000);
    expect(notificationTimeText(today, now)).toBe("08:05");
    expect(notificationTimeText(yesterday, now)).toBe("13/03/2025 23:59");
  });
});

describe("preferences panel rules", () => {
  it.each([
    ["", 60],
    ["  ", 60],
    ["0", 60],
    ["abc", 60],
    ["2", 2],
    ["120", 120],
    ["3600", 3600],
  ])("the interval field %j sends %d", (text, seconds) => {
    expect(pollIntervalFromField(text)).toBe(seconds);
  });

  it.each([
    [{ status: "up-to-date" }, "Norvane Desktop est déjà à jour."],
    [{ status: "available", version: "0.2.0" }, "Mise à jour 0.2.0 disponible."],
    [{ status: "installed", version: "0.2.0" }, "Mise à jour 0.2.0 installée. Redémarrage…"],
    [{ status: "unavailable" }, "Recherche disponible uniquement dans l’app installée."],
    [{ status: "error", message: "signature invalide" }, "Erreur de mise à jour : signature invalide"],
  ] as const)("update result %j reads %j", (result, text) => {
    expect(updateResultText(result)).toBe(text);
  });
});

describe("services inside the program", () => {
  const stored = (patch: Partial<AppPreferences>): AppPreferences => ({ ...structuredClone(defaultPreferences), sync_paused: false, ...patch });

  it.each([
    ["entry off, stored off: left alone", false, false, []],
    ["entry off, stored on: enabled", false, true, ["plugin:autostart|enable"]],
    ["entry on, stored off: disabled", true, false, ["plugin:autostart|disable"]],
    ["entry on, stored on: left alone", true, true, []],
  ])("after the save, the autostart entry follows what the program stored (%s)", async (_case, entry, launch, switched) => {
    // The program corrects what it is sent: the entry follows its answer, not the request.
    const shell = installFakeShell((cmd) => {
      if (cmd === "set_preferences") return stored({ launch_at_login: launch });
      return cmd === "plugin:autostart|is_enabled" ? entry : null;
    });
    await expect(applyPreferences(stored({ launch_at_login: !launch }))).resolves.toEqual(stored({ launch_at_login: launch }));
    expect(shell.calls.map(([cmd]) => cmd)).toEqual(["set_preferences", "plugin:autostart|is_enabled", ...switched]);
  });

  it.each([
    ["the switch", "plugin:autostart|enable"],
    ["the question", "plugin:autostart|is_enabled"],
  ])("a failure of %s reports what the program stored with the failure", async (_case, failing) => {
    const kept = stored({ launch_at_login: true, poll_interval_secs: 5 });
    installFakeShell((cmd) => {
      if (cmd === "set_preferences") return kept;
      if (cmd === failing) throw "autostart: dossier ~/.config/autostart en lecture seule";
      return false;
    });
    const failure = await applyPreferences(stored({ launch_at_login: true, poll_interval_secs: 2 })).catch((f) => f);
    expect(failure).toBeInstanceOf(StartAtLoginFailure);
    expect(failure.message).toBe("autostart: dossier ~/.config/autostart en lecture seule");
    expect(failure.stored).toEqual(kept);
  });

  it("a refused save rejects with the program's text and switches nothing", async () => {
    const shell = installFakeShell(() => {
      throw "Impossible d'enregistrer les préférences : disque plein";
    });
    await expect(applyPreferences(stored({ launch_at_login: true }))).rejects.toBe(
      "Impossible d'enregistrer les préférences : disque plein",
    );
    expect(shell.calls.map(([cmd]) => cmd)).toEqual(["set_preferences"]);
  });

  it.each([
    ["granted", true, ["plugin:notification|is_permission_granted", "notify"]],
    ["not granted: asks first", false, ["plugin:notification|is_permission_granted", "plugin:notification|request_permission", "notify"]],
  ])("desktopNotify with permission %s", async (_case, granted, order) => {
    const shell = installFakeShell((cmd) => (cmd === "plugin:notification|is_permission_granted" ? granted : { id: "x" }));
    await desktopNotify("system", "Notification de test");
    expect(shell.calls.map(([cmd]) => cmd)).toEqual(order);
    expect(shell.calls.at(-1)).toEqual(["notify", { request: { module: "system", title: "Notification de test", body: "" } }]);
  });

  it("desktopNotify goes on to notify when the permission step is refused (module windows)", async () => {
    const shell = installFakeShell((cmd) => {
      if (cmd.startsWith("plugin:")) throw `Command ${cmd} not allowed by ACL`;
      return { id: "x" };
    });
    await expect(desktopNotify("mail", "t", "b")).resolves.toEqual({ id: "x" });
    expect(shell.calls.at(-1)?.[0]).toBe("notify");
  });

  it("marks one notification or all (null), and subscribes to new notifications", async () => {
    const shell = installFakeShell(() => 1);
    await markNotificationsRead("n-1");
    await markNotificationsRead();
    expect(shell.calls).toEqual([
      ["mark_notifications_read", { id: "n-1" }],
      ["mark_notifications_read", { id: null }],
    ]);
    const stop = onNotification(() => {});
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(shell.listened).toEqual(["norvane://notification"]);
    stop();
    expect(shell.unlistened).toEqual(["norvane://notification"]);
  });
});

describe("services outside the program", () => {
  const clockAt = (ms: number, minute: number) => ({ nowMs: () => ms, minute: () => minute });

  it("keeps a copy of the preferences, starting from the defaults", async () => {
    installBrowserWindow();
    const loaded = await loadPreferences();
    expect(loaded).toEqual(defaultPreferences);
    expect("sync_paused" in loaded).toBe(false);
    loaded.poll_interval_secs = 999;
    expect((await loadPreferences()).poll_interval_secs).toBe(60);
    await applyPreferences({ ...loaded, poll_interval_secs: 120 });
    expect((await loadPreferences()).poll_interval_secs).toBe(120);
  });

  it("makes notifications in the page: mock ids, newest first, unread count, delivery by the page's preferences", async () => {
    installBrowserWindow();
    let i = 0;
    resetServiceFallback(clockAt(1_741_944_600_123, 1380), () => ((i++ * 7) % 36) / 36);
    await applyPreferences({ ...structuredClone(defaultPreferences), do_not_disturb: { enabled: false, schedule_enabled: true, start_minutes: 1320, end_minutes: 480 } });
    const first = await desktopNotify("mail", "Nouveau message");
    expect(first).toEqual({
      id: "mock-1741944600123-07elsz",
      module: "mail",
      title: "Nouveau message",
      body: "",
      created_at: 1_741_944_600,
      read: false,
      delivered_natively: false,
    });
    await desktopNotify("drive", "Synchronisation terminée", "3 fichiers");
    const list = await listNotifications();
    expect(list.items.map((n) => n.title)).toEqual(["Synchronisation terminée", "Nouveau message"]);
    expect(list.unread_count).toBe(2);
    expect(list.do_not_disturb_active).toBe(true);
    expect(await markNotificationsRead(first.id)).toBe(1);
    expect(await markNotificationsRead(first.id)).toBe(0);
    expect(await markNotificationsRead()).toBe(1);
    expect((await listNotifications()).unread_count).toBe(0);
    await clearNotifications();
    expect((await listNotifications()).items).toEqual([]);
  });

  it(`keeps the ${PAGE_NOTIFICATION_LIMIT} newest notifications`, async () => {
    installBrowserWindow();
    for (let n = 0; n < PAGE_NOTIFICATION_LIMIT + 5; n += 1) await desktopNotify("system", `n${n}`);
    const { items } = await listNotifications();
    expect(items.length).toBe(PAGE_NOTIFICATION_LIMIT);
    expect(items[0].title).toBe(`n${PAGE_NOTIFICATION_LIMIT + 4}`);
    expect(items.at(-1)?.title).toBe("n5");
  });

  it("subscribes to nothing and answers a harmless unsubscribe", () => {
    installBrowserWindow();
    expect(() => onNotification(() => {})()).not.toThrow();
  });
});
