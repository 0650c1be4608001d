#!/usr/bin/env python3
"""A fault-injecting HTTP proxy in front of moto for the tests of hostile and failing servers.

Usage: fault_proxy.py TARGET_HOST:PORT
Prints the port it listens on, then serves until killed. It also serves as a forward proxy
(absolute request lines, as a client configured with http_proxy sends them); the Host header
then goes on without a default port, as proxies normalise it. Control requests:
  POST /__mode   body, one of:
                 "pass"
                 "fail503 N"     the next N requests answer 503 SlowDown
                 "busy N"        the next N requests answer 503 SlowDown with "Retry-After: 1"
                 "fail400"       every request answers 400 InvalidArgument
                 "failhead"      every HEAD request answers 400; others pass
                 "faillifecycle" bucket lifecycle requests answer 400 InvalidArgument, the rest pass
                 "failput TEXT"  uploads (PUT and POST) whose path holds TEXT answer 400
                                 InvalidArgument, the rest pass
                 "failputonce TEXT"  the first upload (PUT or POST) whose path holds TEXT answers 400
                                 InvalidArgument; it and every other request then pass
                 "failtagging TEXT"  tag uploads (PUT ...?tagging) whose path holds TEXT answer 400
                                 InvalidArgument, the rest pass
                 "failpart N"    every upload of part N of a multipart upload answers 400
                                 InvalidArgument, the rest pass
                 "failcomplete"  every CompleteMultipartUpload answers 400 InvalidArgument: the
                                 parts are stored, the object never is
                 "deny TEXT"     requests whose path holds TEXT answer 403 AccessDenied, as a
                                 bucket these credentials may not read; the rest pass
                 "delay MS"      every request waits MS milliseconds first
                 "nolength"      object GETs answer without Content-Length, then close
                 "truncate"      object GETs answer without Content-Length, send half, then close
                 "short"         object GETs declare the whole length, send half, then close
                 "trickle BPS"   object GETs send their body at BPS bytes per second
                 "cutonce HOW"   the first successful object GET (200 or 206) declares its whole
                                 length and sends half of it, then: "reset" resets the connection,
                                 "short" closes it, "stall" sends nothing more for 5 s before
                                 closing; every later request passes
                 "cutheld"       as "cutonce reset", but the connection is reset only at the next
                                 mode change (the test may replace the object meanwhile)
                 "repeat"        listings never move on: continuation tokens and upload markers are
                                 dropped on the way to moto, and upload listings claim to go on
                 "complete500 N" the next N CompleteMultipartUpload requests answer 200 with an
                                 InternalError document
                 "drop"          every request's connection is closed without an answer, as when
                                 the server has gone away
                 "hold TEXT"     requests whose path and query hold TEXT get no answer and never
                                 reach the server until the mode changes; then their connection
                                 is closed: a client killed while it waits never sent them
                 "holdafter TEXT" requests whose path and query hold TEXT reach the server, and
                                 their answer is held back until the mode changes; then their
                                 connection is closed: the server did the work, the client
                                 never heard
  GET  /__stats  answers "requests max_concurrent"
  GET  /__log    answers one line per request since the last mode change: method, path and query
  GET  /__ranges answers one line per request since the last mode change: method, path, and the
                 range ("Range" or "x-ms-range") and If-Match it carried ("-" for none), tab-separated
"""
import http.client
import io
import re
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TARGET = sys.argv[1]
lock = threading.Lock()
state = {"mode": "pass", "arg": 0, "requests": 0, "active": 0, "max": 0, "log": [], "ranges": [], "generation": 0}
# Signalled at every mode change: held requests wait on it.
changed = threading.Condition(lock)

SLOW_DOWN = (b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>SlowDown</Code>'
             b'<Message>Please reduce your request rate.</Message></Error>')
BAD = (b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>InvalidArgument</Code>'
       b'<Message>Refused by the fault proxy.</Message></Error>')
DENIED = (b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>AccessDenied</Code>'
          b'<Message>Access Denied</Message></Error>')
INTERNAL = (b'<?xml version="1.0" encoding="UTF-8"?>\n\n<Error><Code>InternalError</Code>'
            b'<Message>We encountered an internal error. Please try again.</Message></Error>')
OBJECT_GET_MODES = ("nolength", "truncate", "short", "trickle")


def without_params(query, names):
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    kept = [(k, v) for k, v in pairs if k not in names]
    return "&".join(urllib.parse.quote(k, safe="-_.~") + ("=" + urllib.parse.quote(v, safe="-_.~") if v else "")
                    for k, v in kept)


def claim_more_uploads(body):
    """An upload listing that says it goes on from its own last upload."""
    text = body.decode()
    keys = re.findall(r"<Upload>.*?<Key>(.*?)</Key>", text, re.S)
    ids = re.findall(r"<UploadId>(.*?)</UploadId>", text)
    if not keys or not ids:
        return body
    more = ("<IsTruncated>true</IsTruncated><NextKeyMarker>%s</NextKeyMarker>"
            "<NextUploadIdMarker>%s</NextUploadIdMarker>" % (keys[-1], ids[-1]))
    text = re.sub(r"<IsTruncated>\w*</IsTruncated>", "", text)
    text = text.replace("</ListMultipartUploadsResult>", more + "</ListMultipartUploadsResult>")
    return text.encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def leave(self):
        """Ends this request's count of requests in flight. Called before the answer goes out: a
        client may send its next request as soon as it has the answer, before this thread runs on."""
        if getattr(self, "counted", False):
            self.counted = False
            with lock:
                state["active"] -= 1

    def reply(self, status, body, headers=()):
        self.leave()
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if not any(k.lower() == "content-length" for k, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def reply_object(self, mode, arg, status, data, headers):
        """An object's body sent the hostile way the mode asks for."""
        self.leave()
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if mode in ("short", "trickle"):
            self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if mode == "nolength":
            self.wfile.write(data)
        elif mode in ("truncate", "short"):
            self.wfile.write(data[:len(data) // 2])
        else:
            step = max(1, arg // 10)
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
                time.sleep(step / float(arg))

    def cut(self, how, generation, status, data, headers):
        """Half of an object's body, then a reset, a close or a stall, as `how` says."""
        self.leave()
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[:len(data) // 2])
        self.wfile.flush()
        self.close_connection = True
        if how == "stall":
            time.sleep(5)
            return
        if how == "held":
            with lock:
                changed.wait_for(lambda: state["generation"] != generation)
        if how in ("reset", "held"):
            # Let the half reach the client: a reset discards what is still in the send buffer.
            time.sleep(0.2)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.wfile.close()
            self.rfile.close()
            self.connection.close()
            # The server flushes and closes its stream after every request: a closed one would fail.
            self.wfile = io.BytesIO()

    def hold(self, generation):
        """Waits for the next mode change, then closes the connection without an answer."""
        self.leave()
        with lock:
            changed.wait_for(lambda: state["generation"] != generation)
        self.close_connection = True

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        host = self.headers.get("Host", "")
        if path.startswith("http://"):
            # Forward-proxy form: what a normalising proxy sends on.
            path = "/" + path[len("http://"):].partition("/")[2]
            if host.endswith(":80"):
                host = host[:-3]
        if path == "/__mode":
            words = body.decode().split()
            with lock:
                state["mode"] = words[0]
                state["arg"] = int(words[1]) if len(words) > 1 and words[1].isdigit() else 0
                state["text"] = words[1] if len(words) > 1 else ""
                state["requests"] = 0
                state["max"] = 0
                state["log"] = []
                state["ranges"] = []
                state["generation"] += 1
                state["spent"] = False
                changed.notify_all()
            return self.reply(200, b"ok")
        if path == "/__stats":
            with lock:
                text = "%d %d" % (state["requests"], state["max"])
            return self.reply(200, text.encode())
        if path == "/__ranges":
            with lock:
                text = "".join(line + "\n" for line in state["ranges"])
            return self.reply(200, text.encode())
        if path == "/__log":
            with lock:
                text = "".join(line + "\n" for line in state["log"])
            return self.reply(200, text.encode())
        route, _, query = path.partition("?")
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        object_get = self.command == "GET" and not query and route.strip("/").count("/") >= 1
        with lock:
            state["requests"] += 1
            state["active"] += 1
            state["max"] = max(state["max"], state["active"])
            self.counted = True
            mode, arg, text = state["mode"], state["arg"], state.get("text", "")
            state["log"].append(self.command + " " + urllib.parse.unquote(path))
            state["ranges"].append("\t".join([self.command + " " + urllib.parse.unquote(path),
                                              self.headers.get("x-ms-range") or self.headers.get("Range") or "-",
                                              self.headers.get("If-Match") or "-"]))
            generation = state["generation"]
            fail = False
            once = (mode == "failputonce" and self.command in ("PUT", "POST") and text in urllib.parse.unquote(route)
                    and not state.get("spent"))
            if once:
                state["spent"] = True
            if mode in ("fail503", "busy") and state["arg"] > 0:
                state["arg"] -= 1
                fail = True
            cut = None
            if object_get and mode in ("cutonce", "cutheld") and not state.get("spent"):
                cut = "held" if mode == "cutheld" else text
            internal = False
            if mode == "complete500" and self.command == "POST" and "uploadId" in params and state["arg"] > 0:
                state["arg"] -= 1
                internal = True
        try:
            if mode == "drop":
                self.close_connection = True
                return
            held = mode in ("hold", "holdafter") and text in urllib.parse.unquote(path)
            if held and mode == "hold":
                return self.hold(generation)
            if mode == "deny" and text in urllib.parse.unquote(route):
                return self.reply(403, DENIED, [("Content-Type", "application/xml")])
            if fail:
                later = [("Retry-After", "1")] if mode == "busy" else []
                return self.reply(503, SLOW_DOWN, [("Content-Type", "application/xml")] + later)
            refused = (mode == "failhead" and self.command == "HEAD") or (
                mode == "faillifecycle" and "lifecycle" in params) or (
                mode == "failtagging" and self.command == "PUT" and "tagging" in params
                and text in urllib.parse.unquote(route)) or (
                mode == "failput" and self.command in ("PUT", "POST") and text in urllib.parse.unquote(route)) or (
                mode == "failcomplete" and self.command == "POST" and "uploadId" in params) or (
                mode == "failpart" and self.command == "PUT" and params.get("partNumber") == [str(arg)]) or once
            if mode == "fail400" or refused:
                return self.reply(400, BAD, [("Content-Type", "application/xml")])
            if internal:
                return self.reply(200, INTERNAL, [("Content-Type", "application/xml")])
            if mode == "delay":
                time.sleep(arg / 1000.0)
            upload_listing = self.command == "GET" and "uploads" in params and route.strip("/").count("/") == 0
            if mode == "repeat" and "list-type" in params:
                path = route + "?" + without_params(query, ("continuation-token",))
            elif mode == "repeat" and upload_listing:
                path = route + "?" + without_params(query, ("key-marker", "upload-id-marker"))
            conn = http.client.HTTPConnection(TARGET, timeout=60)
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "host")}
            headers["Host"] = host
            conn.request(self.command, path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            conn.close()
            if held:
                return self.hold(generation)
            if mode == "repeat" and upload_listing and resp.status == 200:
                data = claim_more_uploads(data)
            # A HEAD answer's length is the object's, not that of its (empty) body.
            dropped = ("transfer-encoding", "connection", "server", "date")
            if self.command != "HEAD":
                dropped += ("content-length",)
            out = [(k, v) for k, v in resp.getheaders() if k.lower() not in dropped]
            if object_get and mode in OBJECT_GET_MODES and resp.status == 200:
                return self.reply_object(mode, arg, resp.status, data, out)
            if cut and resp.status in (200, 206) and len(data) > 1:
                with lock:
                    first = not state.get("spent")
                    state["spent"] = True
                if first:
                    return self.cut(cut, generation, resp.status, data, out)
            self.reply(resp.status, data, out)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        finally:
            self.leave()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
