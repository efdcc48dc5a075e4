#!/usr/bin/env python3
"""A loopback HTTPS stand-in for the update server and other remote services, for tests.

  update_server.py DIR CERT KEY      (CERT "plain": plain http, for the tests of plain-http refusals)

Listens on 127.0.0.1 with a port the system picks and writes it to DIR/port. Every request is appended to
DIR/requests.jsonl ({"method", "path", "headers", "body"}; the body as text, for POST and PUT). Answers come
from DIR/routes.json, read again for every request:
{"<path with query>": {"status": 200, "headers": {...}, "file": "<path>" | "body": "<text>",
 "cutAfter": N (send N body bytes of a full Content-Length, then drop the connection),
 "holdAfter": N (send N body bytes of a full Content-Length, then wait until the client goes away),
 "honourRange": true (answer a Range request "bytes=A-" or "bytes=A-B" with 206 and the matching
                      content-range),
 "contentRange": "<text>" (the content-range header of a 206 answer, whatever was asked),
 "length": N (the Content-Length to announce)}}
A path without a route gets 404.
"""
import json
import os
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

folder, cert, key = sys.argv[1:4]
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.do_GET()

    def do_PUT(self):
        self.do_GET()

    def do_GET(self):
        sent = b""
        if self.command in ("POST", "PUT"):
            sent = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            with open(os.path.join(folder, "requests.jsonl"), "a") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": {k.lower(): v for k, v in self.headers.items()},
                                      "body": sent.decode("utf-8", "replace")}) + "\n")
            try:
                routes = json.load(open(os.path.join(folder, "routes.json")))
            except FileNotFoundError:
                routes = {}
        route = routes.get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "file" in route:
            body = open(route["file"], "rb").read()
        else:
            body = route.get("body", "").encode()
        status = route.get("status", 200)
        headers = dict(route.get("headers", {}))
        asked = self.headers.get("Range")
        if route.get("honourRange") and asked and asked.startswith("bytes=") and "-" in asked:
            first, last = asked[6:].split("-", 1)
            start = int(first)
            end = int(last) if last else len(body) - 1
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, end, len(body))
            body = body[start:end + 1]
            status = 206
        if "contentRange" in route:
            headers["Content-Range"] = route["contentRange"]
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(route.get("length", len(body))))
        self.end_headers()
        cut = route.get("cutAfter")
        if cut is not None:
            self.wfile.write(body[:cut])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        hold = route.get("holdAfter")
        if hold is not None:
            self.wfile.write(body[:hold])
            self.wfile.flush()
            self.connection.settimeout(None)
            while self.connection.recv(1024):
                pass
            self.close_connection = True
            return
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if cert != "plain":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
