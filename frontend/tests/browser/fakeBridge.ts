// The program's side of the page bridge, played by the test: `window.__NORVANE__` is put into the
// top frame of the page's own origin only (as the program does), every `invoke` is answered by a
// handler of the test, and the test sends the program's events with `emit`.

import type { Page } from "playwright-core";

/** Answers one call: a value, or a thrown text (the program rejects with its failure text). */
export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface BridgeCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** Commands of the update steps every page start runs on its own timers, whenever a loaded machine lets them. */
export const UPDATE_STEP_COMMANDS: ReadonlySet<string> = new Set(["plugin:app|version", "plugin:updater|check"]);

type Outcome = { ok: true; value: unknown } | { ok: false; error: unknown };

export class FakeBridge {
  readonly calls: BridgeCall[] = [];
  /** Commands the page called that no handler answers: a test should end with none. */
  readonly unhandled: string[] = [];
  readonly listened: string[] = [];
  private readonly handlers = new Map<string, CommandHandler>();
  private refusedEvents: ((event: string) => string | null) | null = null;
  private page: Page | null = null;

  constructor(handlers: Record<string, CommandHandler> = {}) {
    for (const [cmd, handler] of Object.entries(handlers)) this.handlers.set(cmd, handler);
  }

  /** Answers `cmd` with `handler` from now on (replaces an earlier one). */
  handle(cmd: string, handler: CommandHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Answers `cmd` with `value` from now on. */
  reply(cmd: string, value: unknown): this {
    return this.handle(cmd, () => value);
  }

  /** Makes `cmd` fail with `text` from now on. */
  refuse(cmd: string, text: string): this {
    return this.handle(cmd, () => {
      throw text;
    });
  }

  /** Refuses subscriptions as a module window is refused (`text` per event, null to accept). */
  refuseListen(rule: (event: string) => string | null): this {
    this.refusedEvents = rule;
    return this;
  }

  callsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  /** Resolves once the page has subscribed to `event` (the page subscribes after its first drawing). */
  async listening(event: string, timeoutMs = 10_000): Promise<void> {
    const end = Date.now() + timeoutMs;
    while (!this.listened.includes(event)) {
      if (Date.now() > end) throw new Error(`the page did not subscribe to ${event}; it did to: ${this.listened.join(", ")}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  /** Sends a program event to the page's subscribers. */
  async emit(event: string, payload: unknown = null): Promise<void> {
    if (!this.page) throw new Error("fake bridge: not attached to a page");
    await this.page.evaluate(([name, data]) => (window as unknown as HarnessWindow).__harnessEmit(name, data), [event, payload] as const);
  }

  /** Puts the bridge into `page`'s top frame at `pageOrigin`; call before the page is loaded. */
  async attach(page: Page, pageOrigin: string): Promise<void> {
    this.page = page;
    const fromPage = (frame: { parentFrame(): unknown; url(): string }) =>
      frame.parentFrame() === null && frame.url().startsWith(pageOrigin + "/");
    await page.exposeBinding("__harnessInvoke", async (source, cmd: string, args: Record<string, unknown>): Promise<Outcome> => {
      if (!fromPage(source.frame)) return { ok: false, error: "bridge call from a foreign frame" };
      this.calls.push({ cmd, args });
      const handler = this.handlers.get(cmd);
      if (!handler) {
        this.unhandled.push(cmd);
        return { ok: false, error: `fake bridge: no handler for ${cmd}` };
      }
      try {
        return { ok: true, value: (await handler(args)) ?? null };
      } catch (failure) {
        return { ok: false, error: failure instanceof Error ? failure.message : failure };
      }
    });
    await page.exposeBinding("__harnessListen", (source, event: string): Outcome => {
      if (!fromPage(source.frame)) return { ok: false, error: "bridge call from a foreign frame" };
      const refusal = this.refusedEvents?.(event) ?? null;
      if (refusal !== null) return { ok: false, error: refusal };
      this.listened.push(event);
      return { ok: true, value: null };
    });
    await page.addInitScript(installPageBridge, pageOrigin);
  }
}

interface HarnessWindow {
  __harnessInvoke(cmd: string, args: Record<string, unknown>): Promise<Outcome>;
  __harnessListen(event: string): Promise<Outcome>;
  __harnessEmit(event: string, payload: unknown): void;
  __NORVANE__?: unknown;
}

// Runs in every frame before its scripts; only the page's own top frame gets the bridge.
function installPageBridge(pageOrigin: string): void {
  if (window !== window.top || location.origin !== pageOrigin) return;
  const w = window as unknown as HarnessWindow;
  const subscribers = new Map<string, Set<(payload: unknown) => void>>();
  w.__harnessEmit = (event, payload) => {
    for (const handler of [...(subscribers.get(event) ?? [])]) handler(payload);
  };
  w.__NORVANE__ = {
    async invoke(cmd: string, args?: Record<string, unknown>) {
      const outcome = await w.__harnessInvoke(cmd, args ?? {});
      if (outcome.ok) return outcome.value;
      throw outcome.error;
    },
    async listen(event: string, handler: (payload: unknown) => void) {
      const outcome = await w.__harnessListen(event);
      if (!outcome.ok) throw outcome.error;
      const set = subscribers.get(event) ?? new Set();
      subscribers.set(event, set);
      set.add(handler);
      return () => void set.delete(handler);
    },
  };
}
