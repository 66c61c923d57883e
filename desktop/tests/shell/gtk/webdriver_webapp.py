"""A stand-in for the Norvane web application that the program's page frames, for the real-program
tests: a loopback HTTP server of its own origin.

Its page reports to the server (POST /_report) that it loaded and every window message it receives
(origin, data, whether it came from the parent window), and runs the commands a test queues
(`broadcast`): post a message to the parent window, add a nested frame of its own origin that
posts to the top window, take the top window to an address by script ("navigate-top"), or show a
link to an address in the top window ("top-link", element #top-link), show a download link
("download-link", element #download-link) or follow one by script ("download-by-script"), show any
link ("link", {id, href}: element #id, no download attribute), load an address in a hidden frame
of no gesture ("hidden-frame"), or load its own document again by script ("reload"). Its "/f"
answers DOWNLOAD_BODY as the attachment "Rapport annuel.pdf"; "/att/NAME?type=TYPE&status=CODE"
answers DOWNLOAD_BODY as the attachment NAME (percent-decoded) of that type and status, and while
`hold_attachments` holds (until `release_attachments`) sends only a first part; "/redir?to=URL"
answers 302 to URL. With `attach_document(path, name)`, the document at `path` (path and query)
is answered as the attachment NAME instead, until `attach_document(path, None)`. With
`take_top(url)`, every page it serves takes the top window to `url` as soon as it loads, as a
hostile application would. Every page that polls gets every command queued after it loaded, once;
so a frame of another program window that happens to frame this origin takes nothing away.

The server can hold the document requests (`hold`, then `release`: the frame stays loading) or
stop listening (`down`: connections refused) and listen again on the same port (`up`).
"""
import http.server
import json
import threading
import urllib.parse

from webdriver_session import QuietHandler

PAGE = """<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Norvane (application de test)</title>
<style>
  body { margin: 0; font-family: sans-serif; background: #eef2ff; color: #1e1b4b; }
  header { padding: 14px 24px; background: #4338ca; color: #fff; font-weight: 700; }
  main { padding: 24px; }
</style></head>
<body><header>Norvane — application de test</header>
<main><p>Chemin : <code id="path"></code></p><p id="frame-kind"></p></main>
<script>
  const nested = window.parent !== window.top;
  const id = Math.random().toString(36).slice(2);
  const report = (what) => fetch("/_report", {method: "POST", body: JSON.stringify(Object.assign({frame: id, nested}, what))});
  window.addEventListener("message", (event) => report({
    message: {origin: event.origin, data: event.data, fromParent: event.source === window.parent}}));
  document.getElementById("path").textContent = location.pathname + location.search;
  document.getElementById("frame-kind").textContent = nested ? "cadre imbriqué" : "";
  report({loaded: location.pathname + location.search});
  if (nested && location.hash.length > 1) {
    window.top.postMessage(JSON.parse(decodeURIComponent(location.hash.slice(1))), "*");
    report({posted: true});
  }
  if (!nested) {
    let after = null;
    const run = (command) => {
      if (command.kind === "post-to-parent") window.parent.postMessage(command.data, "*");
      if (command.kind === "navigate-top") {
        report({ran: command.kind}).finally(() => { window.top.location = command.data; });
      }
      if (command.kind === "top-link") {
        const link = document.createElement("a");
        link.id = "top-link";
        link.target = "_top";
        link.href = command.data;
        link.textContent = "Ouvrir";
        document.body.appendChild(link);
        report({ran: command.kind});
      }
      if (command.kind === "download-link" || command.kind === "download-by-script") {
        const link = document.createElement("a");
        link.id = command.kind;
        link.href = command.data;
        link.download = "";
        link.textContent = "Télécharger";
        document.body.appendChild(link);
        // Reported first: a download that starts may cancel the frame's requests under way.
        report({ran: command.kind}).finally(() => { if (command.kind === "download-by-script") link.click(); });
      }
      if (command.kind === "link") {
        const link = document.createElement("a");
        link.id = command.data.id;
        link.href = command.data.href;
        link.textContent = "Ouvrir " + command.data.id;
        link.style.display = "block";
        document.body.appendChild(link);
        report({ran: command.kind});
      }
      if (command.kind === "reload") {
        report({ran: command.kind}).finally(() => { location.reload(); });
      }
      if (command.kind === "hidden-frame") {
        const frame = document.createElement("iframe");
        frame.style.display = "none";
        frame.src = command.data;
        document.body.appendChild(frame);
        report({ran: command.kind});
      }
      if (command.kind === "nested-posts-to-top") {
        // The nested frame's own script must post: a message's source is the poster's window.
        const frame = document.createElement("iframe");
        frame.src = "/nested#" + encodeURIComponent(JSON.stringify(command.data));
        document.body.appendChild(frame);
      }
    };
    const poll = () => fetch("/_commands?after=" + (after === null ? "" : after)).then((r) => r.json()).then((answer) => {
      if (after !== null) answer.commands.forEach(run);
      after = answer.last;
    }).catch(() => {}).finally(() => setTimeout(poll, 150));
    poll();
  }
</script></body></html>"""


DOWNLOAD_BODY = b"%PDF-1.4\n% rapport servi par l'application de test\n" + bytes(range(256)) * 64


class FakeWebApp:
    def __init__(self, port):
        self.port = port
        self.origin = f"http://127.0.0.1:{port}"
        self._lock = threading.Condition()
        self._requests = []
        self._reports = []
        self._commands = []
        self._held = False
        self._attachments_held = False
        self._top = None
        self._attached_documents = {}
        self._server = None
        self._thread = None
        self.up()

    # -- what the application saw

    def requests(self):
        with self._lock:
            return list(self._requests)

    def reports(self):
        with self._lock:
            return list(self._reports)

    def messages(self, nested=False):
        return [r["message"] for r in self.reports() if "message" in r and r["nested"] == nested]

    def loads(self):
        return [r["loaded"] for r in self.reports() if "loaded" in r and not r["nested"]]

    # -- what the test makes it do

    def broadcast(self, kind, data):
        with self._lock:
            self._commands.append({"kind": kind, "data": data})

    def take_top(self, url):
        """From now on, every page served takes the top window to `url` as it loads."""
        with self._lock:
            self._top = url

    def attach_document(self, path, name):
        """The document at `path` is answered as the attachment `name` (None: as a page again)."""
        with self._lock:
            if name is None:
                self._attached_documents.pop(path, None)
            else:
                self._attached_documents[path] = name

    def hold(self):
        with self._lock:
            self._held = True

    def release(self):
        with self._lock:
            self._held = False
            self._lock.notify_all()

    def hold_attachments(self):
        """From now on the "/att/" answers send a first part, then wait for `release_attachments`."""
        with self._lock:
            self._attachments_held = True

    def release_attachments(self):
        with self._lock:
            self._attachments_held = False
            self._lock.notify_all()

    def up(self):
        app = self

        # HTTP/1.0: every answer closes its connection, so once the server is down no kept
        # connection can still carry a frame's request.
        class Handler(QuietHandler):
            def do_GET(self):
                path = self.path
                if path.startswith("/_commands"):
                    after = path.partition("after=")[2]
                    with app._lock:
                        start = int(after) + 1 if after else len(app._commands)
                        body = {"commands": app._commands[start:], "last": len(app._commands) - 1}
                    return self.answer(200, json.dumps(body).encode(), "application/json", no_store=True)
                if path == "/favicon.ico":
                    return self.answer(204, b"", "text/plain", no_store=True)
                if path.startswith("/redir?"):
                    with app._lock:
                        app._requests.append(path)
                    return self.redirect(urllib.parse.parse_qs(path.split("?", 1)[1])["to"][0])
                if path.startswith("/att/"):
                    with app._lock:
                        app._requests.append(path)
                    return self.attachment(path)
                if path.split("?", 1)[0] == "/f":
                    with app._lock:
                        app._requests.append(path)
                    self.send_response(200)
                    self.send_header("Content-Type", "application/pdf")
                    self.send_header("Content-Disposition", 'attachment; filename="Rapport annuel.pdf"')
                    self.send_header("Content-Length", str(len(DOWNLOAD_BODY)))
                    self.end_headers()
                    try:
                        self.wfile.write(DOWNLOAD_BODY)
                    except ConnectionError:
                        pass  # a refused download is cancelled while it is sent
                    return
                with app._lock:
                    app._requests.append(path)
                    attached = app._attached_documents.get(path)
                if attached:
                    return self.attachment("/att/" + urllib.parse.quote(attached) + "?type=application/x-sh")
                with app._lock:
                    app._lock.wait_for(lambda: not app._held)
                    top = app._top
                page = PAGE
                if top:
                    page = page.replace("  report({loaded:", "  if (!nested) {\n    report({ran: \"take-top\"});\n"
                                        f"    window.top.location = {json.dumps(top)};\n  }}\n  report({{loaded:", 1)
                self.answer(200, page.encode(), "text/html; charset=utf-8", no_store=True)

            def redirect(self, to):
                self.send_response(302)
                self.send_header("Location", to)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def attachment(self, path):
                where, _, query = path[len("/att/"):].partition("?")
                name = urllib.parse.unquote(where)
                args = {k: v[0] for k, v in urllib.parse.parse_qs(query).items()}
                status = int(args.get("status", "200"))
                self.send_response(status)
                self.send_header("Content-Type", args.get("type", "application/pdf"))
                self.send_header("Content-Disposition", "attachment; filename*=UTF-8''" + urllib.parse.quote(name))
                self.send_header("Content-Length", str(len(DOWNLOAD_BODY)))
                self.end_headers()
                try:
                    # A first part goes at once: the engine looks at it before it decides anything.
                    self.wfile.write(DOWNLOAD_BODY[:2048])
                    self.wfile.flush()
                    with app._lock:
                        app._lock.wait_for(lambda: not app._attachments_held)
                    self.wfile.write(DOWNLOAD_BODY[2048:])
                except ConnectionError:
                    pass  # a refused download is cancelled while it is sent

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                if self.path == "/_report":
                    with app._lock:
                        app._reports.append(json.loads(body))
                self.answer(204, b"", "text/plain", no_store=True)


        try:
            self._server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        except OSError as e:
            raise AssertionError(f"the test web application cannot listen on {self.origin}, the origin this build's "
                                 f"page frames: {e}") from None
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def down(self):
        """Stops listening: the next frame's connection is refused."""
        self.release()
        self.release_attachments()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(10)
