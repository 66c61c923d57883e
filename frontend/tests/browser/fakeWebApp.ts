// A stand-in for the Norvane web application: a loopback HTTP server of its own origin. Its page
// records the window messages it receives, can post notification requests to the page that frames
// it, can add a nested frame of its own origin, and can be made slow (connections accepted, no
// answer until released) or down (connections refused).

import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo, Socket } from "node:net";

export type WebAppMode = "up" | "slow" | "down";

// The application's page. Inline script is fine here: this origin is not under the page's policy.
const APP_PAGE = `<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Norvane (application de test)</title>
<style>
  body { margin: 0; font-family: system-ui, sans-serif; background: #eef2ff; color: #1e1b4b; }
  header { padding: 14px 24px; background: #4338ca; color: #fff; font-weight: 700; }
  main { padding: 24px; }
</style></head>
<body><header>Norvane — application de test</header>
<main><p>Chemin : <code id="path"></code></p></main>
<script>
  window.__received = [];
  window.addEventListener("message", (event) => {
    window.__received.push({ origin: event.origin, data: event.data, fromParent: event.source === window.parent });
  });
  window.requestToParent = (data) => window.parent.postMessage(data, "*");
  window.requestToTop = (data) => window.top.postMessage(data, "*");
  window.addNestedFrame = () => new Promise((resolve) => {
    const frame = document.createElement("iframe");
    frame.name = "nested";
    frame.src = "/nested";
    frame.onload = () => resolve(true);
    document.body.appendChild(frame);
  });
  document.getElementById("path").textContent = location.pathname + location.search;
</script></body></html>`;

export interface FakeWebApp {
  readonly port: number;
  /** Path and query of every document request received, in order. */
  readonly requests: string[];
  setMode(mode: WebAppMode): Promise<void>;
  /** Answers the requests held while the application was slow. */
  releaseHeld(): void;
  close(): Promise<void>;
}

export async function startFakeWebApp(): Promise<FakeWebApp> {
  const requests: string[] = [];
  const sockets = new Set<Socket>();
  const held: Array<{ req: IncomingMessage; res: ServerResponse }> = [];
  let mode: WebAppMode = "up";

  const answer = (req: IncomingMessage, res: ServerResponse) => {
    const path = req.url ?? "/";
    if (path === "/favicon.ico") {
      res.writeHead(204).end();
      return;
    }
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    res.end(path.startsWith("/nested") ? APP_PAGE.replace("application de test", "cadre imbriqué") : APP_PAGE);
  };

  const server: Server = createServer((req, res) => {
    requests.push(req.url ?? "/");
    if (mode === "slow") {
      held.push({ req, res });
      return;
    }
    answer(req, res);
  });
  server.keepAliveTimeout = 1000;
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });

  const listen = (port: number) =>
    new Promise<number>((resolve, reject) => {
      server.once("error", reject);
      server.listen(port, "127.0.0.1", () => {
        server.off("error", reject);
        resolve((server.address() as AddressInfo).port);
      });
    });
  const stopListening = () =>
    new Promise<void>((resolve) => {
      if (!server.listening) return resolve();
      server.close(() => resolve());
      for (const socket of sockets) socket.destroy();
    });

  const port = await listen(0);

  return {
    port,
    requests,
    async setMode(next) {
      if (next === mode) return;
      const previous = mode;
      mode = next;
      if (next === "down") {
        for (const { res } of held.splice(0)) res.destroy();
        await stopListening();
        return;
      }
      // Requests held while slow stay held (the frame that asked keeps waiting) until released.
      if (previous === "down") await listen(port);
    },
    releaseHeld() {
      for (const { req, res } of held.splice(0)) answer(req, res);
    },
    async close() {
      for (const { res } of held.splice(0)) res.destroy();
      await stopListening();
    },
  };
}
