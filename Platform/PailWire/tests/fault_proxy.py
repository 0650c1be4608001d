#!/usr/bin/env python3
"""A fault-injecting HTTP proxy in front of moto for the retry tests.

Usage: fault_proxy.py TARGET_HOST:PORT
Prints the port it listens on, then serves until killed. Control requests:
  POST /__mode   body "pass" | "fail503 N" | "fail400" | "delay MS"
  GET  /__stats  answers "requests max_concurrent"
"""
import http.client
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TARGET = sys.argv[1]
lock = threading.Lock()
state = {"mode": "pass", "left": 0, "delay": 0, "requests": 0, "active": 0, "max": 0}

SLOW_DOWN = (b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>SlowDown</Code>'
             b'<Message>Please reduce your request rate.</Message></Error>')
BAD = (b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>InvalidArgument</Code>'
       b'<Message>Refused by the fault proxy.</Message></Error>')


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/__mode":
            words = body.decode().split()
            with lock:
                state["mode"] = words[0]
                state["left"] = int(words[1]) if len(words) > 1 and words[0] == "fail503" else 0
                state["delay"] = int(words[1]) if len(words) > 1 and words[0] == "delay" else 0
                state["requests"] = 0
                state["max"] = 0
            return self.reply(200, b"ok")
        if self.path == "/__stats":
            with lock:
                text = "%d %d" % (state["requests"], state["max"])
            return self.reply(200, text.encode())
        with lock:
            state["requests"] += 1
            state["active"] += 1
            state["max"] = max(state["max"], state["active"])
            mode = state["mode"]
            fail = False
            if mode == "fail503" and state["left"] > 0:
                state["left"] -= 1
                fail = True
            delay = state["delay"]
        try:
            if fail:
                return self.reply(503, SLOW_DOWN, [("Content-Type", "application/xml")])
            if mode == "fail400":
                return self.reply(400, BAD, [("Content-Type", "application/xml")])
            if delay:
                time.sleep(delay / 1000.0)
            conn = http.client.HTTPConnection(TARGET, timeout=60)
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection",)}
            conn.request(self.command, self.path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            out = [(k, v) for k, v in resp.getheaders()
                   if k.lower() not in ("content-length", "transfer-encoding", "connection", "server", "date")]
            self.reply(resp.status, data, out)
            conn.close()
        finally:
            with lock:
                state["active"] -= 1

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
