#!/usr/bin/env python3
"""The exit-IP service of the proxy check tests: HTTPS on 127.0.0.1 (port 0 unless --port, certificate of a test CA), answering
every request as the script file says at that moment. Keeps counts in the stats file: requests, checks in flight
now and the most ever in flight at once (each check opens one fresh connection, so that is the tunnels in flight)."""
import argparse
import email.utils
import json
import socket
import socketserver
import ssl
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--script", required=True)
parser.add_argument("--stats", required=True)
parser.add_argument("--port", type=int, default=0)
args = parser.parse_args()

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.minimum_version = ssl.TLSVersion.TLSv1_2
context.load_cert_chain(args.cert, args.key)
context.set_alpn_protocols(["http/1.1"])

lock = threading.Lock()
stats = {"requests": 0, "open": 0, "maxOpen": 0, "lastRequest": ""}


def save_stats():
    with open(args.stats + ".tmp", "w") as f:
        json.dump(stats, f)
    import os
    os.replace(args.stats + ".tmp", args.stats)


def http_date(offset):
    return email.utils.formatdate(time.time() + offset, usegmt=True)


def expand(value):
    if isinstance(value, str) and value.startswith("@now"):
        return http_date(int(value[4:] or "0"))
    return value


def pick(index):
    with open(args.script) as f:
        script = json.load(f)
    if "sequence" in script:
        seq = script["sequence"]
        return seq[min(index, len(seq) - 1)]
    return script


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.counted = False
        try:
            self.serve()
        except Exception:
            pass
        finally:
            self.uncount()

    def count(self):
        self.counted = True
        with lock:
            stats["open"] += 1
            stats["maxOpen"] = max(stats["maxOpen"], stats["open"])
            save_stats()

    def uncount(self):
        # A check is in flight from its request until its answer leaves: counted only inside that window,
        # the figure never runs ahead of the client, however late this thread gets to run.
        if self.counted:
            self.counted = False
            with lock:
                stats["open"] -= 1
                save_stats()

    def serve(self):
        raw = self.request
        raw.settimeout(30)
        conn = context.wrap_socket(raw, server_side=True)
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        self.count()
        with lock:
            index = stats["requests"]
            stats["requests"] += 1
            stats["lastRequest"] = head.split(b"\r\n\r\n")[0].decode("latin-1")
            save_stats()
        answer = pick(index)
        if answer.get("hang"):
            time.sleep(answer.get("hang_seconds", 60))
            return
        time.sleep(answer.get("delay", 0))
        body = answer.get("body")
        if body is None:
            body = json.dumps(answer.get("json", {"ip": "11.22.33.44", "country": "Example", "region": "R", "city": "C"}))
        if "body_repeat" in answer:
            text, count = answer["body_repeat"]
            body = text * count
        body = body.encode("utf-8")
        lines = [answer.get("version", "HTTP/1.1") + " " + str(answer.get("status", 200)) + " " + answer.get("reason", "OK")]
        headers = answer.get("headers", [["Content-Type", "application/json"]])
        for name, value in headers:
            lines.append(name + ": " + expand(value))
        length = answer.get("content_length", "auto")
        if length == "auto":
            lines.append("Content-Length: " + str(len(body)))
        elif length is not None:
            lines.append("Content-Length: " + str(length))
        lines.append("Connection: close")
        self.uncount()
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        if answer.get("stall_after_head"):
            time.sleep(answer.get("stall_seconds", 30))
        try:
            conn.unwrap()
        except Exception:
            pass
        conn.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def watch_parent(parent):
    # A test process that died without stopping the fake leaves it orphaned: it ends then too.
    import os
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


import os
threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
save_stats()
with Server(("127.0.0.1", args.port), Handler) as server:
    server.serve_forever()
