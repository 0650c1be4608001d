#!/usr/bin/env python3
"""A key vault and its token issuer for tests, on loopback.

Usage: vault_server.py CERT KEY. Listens with TLS (the certificate given) and in plain HTTP, each
on a free port, prints "HTTPS_PORT HTTP_PORT" and serves until its standard input closes, so it
never outlives the test that started it. Both listeners answer alike and log alike; a request
that reaches the plain one is the evidence of a client that went where it should not.

The test scripts it through /_control/reset (a new configuration, an empty log and no tokens
issued), /_control/set (configuration changes, the log kept) and /_control/log. Configuration:
  challenge        WWW-Authenticate of the 401 to an unauthenticated request; null: none sent
  discoveryStatus  status of that answer (401)
  secrets          [{name, value, contentType (absent, null or text), exp (absent: none), id}]
  pageSize         secrets per listing page (0: all on one)
  nextLink         link to the second and later pages; "{skip}" becomes the page's offset
  expiresOn        expires_on of issued tokens (text)
  failures         [{method, prefix, status, count}]: the next `count` authenticated requests
                   whose path begins with `prefix` get `status` instead
"""
import json
import socket
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
config = {}
log = []
tokens = []
ports = {}


def reset(new):
    config.clear()
    config.update({
        "challenge": None,
        "discoveryStatus": 401,
        "secrets": [],
        "pageSize": 0,
        "nextLink": None,
        "expiresOn": "4102444800",
        "failures": [],
    })
    config.update(new)
    log.clear()
    tokens.clear()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        # Headers and body leave in two writes; without this each answer waits for a delayed ACK.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().setup()

    def reply(self, status, body=None, headers=()):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def base(self):
        return "https://127.0.0.1:%d" % ports["https"]

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/_control/"):
            return self.control(url.path, body)
        with lock:
            log.append({
                "listener": self.server.listener,
                "method": method,
                "path": url.path,
                "query": url.query,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body,
                "form": {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True).items()}
                if method == "POST" else {},
            })
            if method == "POST" and url.path.endswith("/oauth2/token"):
                return self.token(body)
            auth = self.headers.get("Authorization", "")
            if not (auth.startswith("Bearer ") and auth[7:] in tokens):
                return self.challenge(config["discoveryStatus"])
            for failure in config["failures"]:
                if failure["count"] > 0 and failure.get("method", method) == method and \
                        url.path.startswith(failure["prefix"]):
                    failure["count"] -= 1
                    if failure["status"] == 401:
                        return self.challenge(401)
                    return self.reply(failure["status"], {"error": {"code": "Scripted"}})
            if url.path == "/secrets":
                return self.listing(urllib.parse.parse_qs(url.query))
            if url.path.startswith("/secrets/"):
                return self.secret(url.path[len("/secrets/"):])
            return self.reply(404, {"error": {"code": "NotFound"}})

    def challenge(self, status):
        headers = [] if config["challenge"] is None else [("WWW-Authenticate", config["challenge"])]
        self.reply(status, {"error": {"code": "Unauthorized"}}, headers)

    def token(self, body):
        form = urllib.parse.parse_qs(body, keep_blank_values=True)
        if form.get("grant_type") != ["client_credentials"]:
            return self.reply(400, {"error": "unsupported_grant_type"})
        tokens.append("tok-%d" % (len(tokens) + 1))
        self.reply(200, {"access_token": tokens[-1], "token_type": "Bearer",
                         "expires_on": config["expiresOn"], "resource": form.get("resource", [""])[0]})

    def listing(self, query):
        secrets = config["secrets"]
        skip = int(query.get("$skiptoken", ["0"])[0])
        size = config["pageSize"] or len(secrets) or 1
        items = []
        for s in secrets[skip:skip + size]:
            item = {"id": s.get("id", self.base() + "/secrets/" + s["name"]), "attributes": {"enabled": True}}
            if "contentType" in s:
                item["contentType"] = s["contentType"]
            items.append(item)
        answer = {"value": items, "nextLink": None}
        if skip + size < len(secrets):
            link = config["nextLink"] or (self.base() + "/secrets?api-version=2016-10-01&$skiptoken={skip}")
            answer["nextLink"] = link.replace("{skip}", str(skip + size))
        self.reply(200, answer)

    def secret(self, name):
        for s in config["secrets"]:
            if s["name"] == name:
                answer = {"id": self.base() + "/secrets/" + name, "attributes": {"enabled": True}}
                if "value" in s:
                    answer["value"] = s["value"]
                if "exp" in s:
                    answer["attributes"]["exp"] = s["exp"]
                return self.reply(200, answer)
        self.reply(404, {"error": {"code": "SecretNotFound"}})

    def control(self, path, body):
        with lock:
            if path == "/_control/reset":
                reset(json.loads(body or "{}"))
            elif path == "/_control/set":
                config.update(json.loads(body or "{}"))
            elif path == "/_control/log":
                return self.reply(200, log)
            else:
                return self.reply(404)
        self.reply(200, {})


def serve(listener, context):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.listener = listener
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    ports[listener] = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    reset({})
    serve("https", context)
    serve("http", None)
    print("%d %d" % (ports["https"], ports["http"]), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
