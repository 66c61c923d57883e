#!/usr/bin/env python3
"""A loopback https server for the update tests, under a certificate authority made here.

Usage: feed_server.py ROOT [--openssl PATH]

Makes ROOT/tls/ca.pem (the test certificate authority) and a certificate for 127.0.0.1 signed by
it, serves the files of ROOT over https on a free loopback port, prints "PORT=<n> CA=<path>" on
one line, and runs until its standard input closes. Every request path is appended to
ROOT/requests.log. The same files are served over plain http on another loopback port, whose
requests are logged as "http <path>": a client that must never use plain http shows there.

Paths may start with a behaviour:
  /chunked/<file>  the file without a Content-Length (the length is unknown to the client)
  /hold/<file>     the head at once, the body only once ROOT/<file>.release exists
  /to-http/<file>  302 to the same file on the plain http port
"""
import argparse
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time


def make_tls(tls_dir, openssl):
    os.makedirs(tls_dir, exist_ok=True)
    ca_key, ca = os.path.join(tls_dir, "ca.key"), os.path.join(tls_dir, "ca.pem")
    key, csr, cert = (os.path.join(tls_dir, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(tls_dir, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")

    def run(*args):
        subprocess.run([openssl, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
        "-out", ca, "-days", "2", "-subj", "/CN=Norvane update test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)
    return ca, cert, key


def handler_for(root, log_prefix, plain_port):
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with log_lock, open(os.path.join(root, "requests.log"), "a") as log:
                log.write(log_prefix + self.path + "\n")
            path = self.path.split("?", 1)[0]
            chunked = hold = False
            if path.startswith("/to-http/"):
                self.send_response(302)
                self.send_header("Location", f"http://127.0.0.1:{plain_port()}{path[len('/to-http'):]}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if path.startswith("/chunked/"):
                chunked, path = True, path[len("/chunked"):]
            elif path.startswith("/hold/"):
                hold, path = True, path[len("/hold"):]
            file = os.path.normpath(os.path.join(root, path.lstrip("/")))
            if not file.startswith(root + os.sep) or not os.path.isfile(file):
                self.send_error(404)
                return
            with open(file, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/json" if file.endswith(".json") else "application/gzip")
            if not chunked:
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if hold:
                self.wfile.write(body[:1])
                self.wfile.flush()
                body = body[1:]
                while not os.path.exists(file + ".release"):
                    time.sleep(0.05)
            self.wfile.write(body)
            self.close_connection = True

        def log_message(self, *args):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--openssl", default="openssl")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    ca, cert, key = make_tls(os.path.join(root, "tls"), args.openssl)
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_for(root, "http ", lambda: None))
    plain_port = plain.server_address[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_for(root, "", lambda: plain_port))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    for srv in (plain, server):
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(f"PORT={server.server_address[1]} CA={ca}", flush=True)
    sys.stdin.read()
    server.shutdown()
    plain.shutdown()


if __name__ == "__main__":
    main()
