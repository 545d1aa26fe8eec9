#!/usr/bin/env python3
"""A local HTTP server that plays the support desk, the analytics endpoint
and the update host for the tests.

usage: http_fixture.py <work folder>

It binds 127.0.0.1 on a free port and prints "PORT <n>" on its first line.
Every request is written byte for byte (request line, headers, body) to
<work folder>/requests/<sequence>.req as soon as it has been read, before
any answer, so a test sees requests the server never answers.

How each path is answered comes from <work folder>/routes.json, read again
for every request so a test can change it between steps:

  { "/path": { "status": 200,                 # HTTP status
               "body": "text",                # body as text, or
               "body_b64": "aGk=",            # body as base64, or
               "body_file": "/some/file",     # body from a file, or
               "body_repeat": ["eA==", 1000], # base64 bytes repeated n times
               "content_type": "application/json",
               "delay_s": 0,                  # wait before answering
               "never": false,                # read the request, never answer
               "trickle_bps": 0,              # send the body this many bytes a second
               "chunk": 65536,                # body write size (with chunk_pause_s)
               "chunk_pause_s": 0,            # pause between chunks
               "truncate_at": -1,             # close the connection after n body bytes
               "omit_length": false } }       # no Content-Length header

The target is matched without its query; an unknown path gets 404.
"""

import base64
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class TeeReader:
    """Wraps the request stream and keeps every byte read from it."""

    def __init__(self, raw):
        self.raw = raw
        self.seen = bytearray()

    def readline(self, *args):
        line = self.raw.readline(*args)
        self.seen += line
        return line

    def read(self, *args):
        data = self.raw.read(*args)
        self.seen += data
        return data

    def __getattr__(self, name):
        return getattr(self.raw, name)


class Fixture:
    def __init__(self, work):
        self.work = work
        self.requests = os.path.join(work, "requests")
        os.makedirs(self.requests, exist_ok=True)
        self.lock = threading.Lock()
        self.sequence = 0
        self.stopping = threading.Event()

    def routes(self):
        try:
            with open(os.path.join(self.work, "routes.json"), "rb") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def record(self, raw):
        with self.lock:
            self.sequence += 1
            name = "%06d" % self.sequence
        path = os.path.join(self.requests, name)
        with open(path + ".tmp", "wb") as f:
            f.write(raw)
        os.rename(path + ".tmp", path + ".req")


def make_handler(fixture):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def setup(self):
            super().setup()
            self.rfile = TeeReader(self.rfile)

        def log_message(self, *args):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            if length > 0:
                self.rfile.read(length)
            fixture.record(bytes(self.rfile.seen))
            path = self.path.split("?", 1)[0]
            route = fixture.routes().get(path)
            if route is None:
                route = {"status": 404, "body": "not found"}
            self.answer(route)

        def body_of(self, route):
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    return f.read()
            if "body_repeat" in route:
                data, count = route["body_repeat"]
                return base64.b64decode(data) * int(count)
            if "body_b64" in route:
                return base64.b64decode(route["body_b64"])
            return route.get("body", "").encode()

        def answer(self, route):
            if route.get("never"):
                # Hold the connection open until the client gives up or the
                # server stops.
                while not fixture.stopping.wait(0.2):
                    pass
                return
            delay = float(route.get("delay_s", 0))
            if delay > 0:
                time.sleep(delay)
            body = self.body_of(route)
            self.send_response(int(route.get("status", 200)))
            self.send_header("Content-Type", route.get("content_type", "application/json"))
            if not route.get("omit_length"):
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            truncate = int(route.get("truncate_at", -1))
            if truncate >= 0:
                body = body[:truncate]
            trickle = float(route.get("trickle_bps", 0))
            chunk = int(route.get("chunk", 65536))
            pause = float(route.get("chunk_pause_s", 0))
            if trickle > 0:
                chunk, pause = 1, 1.0 / trickle
            try:
                for i in range(0, len(body), chunk):
                    if fixture.stopping.is_set():
                        return
                    self.wfile.write(body[i:i + chunk])
                    self.wfile.flush()
                    if pause > 0 and i + chunk < len(body):
                        time.sleep(pause)
            except (BrokenPipeError, ConnectionResetError):
                pass

        do_GET = handle_any
        do_POST = handle_any
        do_PUT = handle_any

    return Handler


def main():
    if len(sys.argv) != 2:
        print("usage: http_fixture.py <work folder>", file=sys.stderr)
        return 2
    fixture = Fixture(sys.argv[1])
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(fixture))
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)

    # Stop when the test closes our standard input (or dies).
    def watch_stdin():
        sys.stdin.read()
        fixture.stopping.set()
        server.shutdown()

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever(poll_interval=0.1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
