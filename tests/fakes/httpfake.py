"""Base of the HTTP fakes (Vault, NetBox, licence service) used by the tests.

Python 3 standard library only. A fake is a small script:

    import httpfake

    class Vault(httpfake.Handler):
        @httpfake.route("GET", r"/v1/secret/data/(?P<name>[^/]+)")
        def read(self, m):
            with self.server.lock:
                value = self.server.state.get(m["name"])
            if value is None:
                return self.send_json(404, {"errors": []})
            self.send_json(200, {"data": {"data": value}})

        @httpfake.route("POST", r"/_fake/seed")      # own control route: not logged, no faults
        def seed(self, m):
            with self.server.lock:
                self.server.state.update(self.json_body())
            self.send_json(200, {})

    if __name__ == "__main__":
        httpfake.serve(Vault)

Handler API (one instance per request):
  route(method, regex)        decorator; the regex must match the whole path (no query string);
                              methods: GET POST PUT PATCH DELETE LIST HEAD; "*" matches any
  self.body                   the request body (bytes); self.json_body() decodes it (None if empty)
  self.path_only, self.query  the path without query; the query as {name: [values]}
  self.raw_query              the query string as received (still URL-encoded)
  self.headers                the request headers (case-insensitive lookup)
  self.send_json(status, obj, headers=None), self.send_text(status, text, content_type, headers)
  self.fault_body(status)     override to shape the body of injected failures
  self.server.state / .lock   a dict shared by all requests and the lock that guards it
  self.server.options         the parsed command-line options (serve's add_options adds a fake's own)

Control endpoints (never logged, never delayed or failed):
  POST /_fake/config  merges {"latency_ms": n, "fail_status": 500, "fail_path": "regex",
                      "fail_count": k (-1 = always), "hang_path": "regex"} into the config;
                      fail_path/hang_path are searched in the path; an empty fail_path means any path;
                      injected failures also carry "fail_headers": {"Retry-After": "2"} and answer
                      "fail_body": "<html>..." (sent as JSON when it parses as JSON, else as HTML)
                      instead of fault_body(status);
                      a request held by hang_path is answered as usual once hang_path no longer
                      matches it (a test's hook to release it; a fault set in the same config
                      call meets it), else held until the client leaves
  GET  /_fake/config  the current config
  GET  /_fake/stats   {"requests": [{"method", "path", "query", "headers", "body", "peer_port"}],
                      "in_flight": n, "peak_in_flight": n}; header names lower-cased, query raw
  POST /_fake/reset   clears the request log, the peak counter and the faults, then calls the
                      handler's on_reset() (override it to clear a fake's own state)

From C++, fakes::HttpFake (tests/fakes/http_fake.h, target vh_http_fakes) starts a fake, reads
its port and calls the control endpoints. Run directly, this file serves /echo[/...] (the request as JSON) and /status/<code>.

Options: --port N (default: an ephemeral port), --tls-cert FILE --tls-key FILE (serve HTTPS), and
a fake's own (serve's add_options); --help lists them.
Prints "PORT <n>" once listening; runs until killed, or until stdin (when it is a pipe) closes.
"""

import argparse
import http.server
import json
import os
import re
import select
import socket
import ssl
import stat
import sys
import threading
import time
import traceback
import urllib.parse

_METHODS = ("GET", "POST", "PUT", "PATCH", "DELETE", "LIST", "HEAD")
_MAX_BODY = 64 << 20
_DEFAULT_CONFIG = {"latency_ms": 0, "fail_status": 0, "fail_path": "", "fail_count": 0,
                   "hang_path": "", "fail_headers": {}, "fail_body": None}


def route(method, regex):
    """Marks a handler method as the answer to `method` on paths fully matching `regex`."""
    def mark(fn):
        fn.__dict__.setdefault("_routes", []).append((method.upper(), re.compile(regex)))
        return fn
    return mark


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in two writes; without TCP_NODELAY (which this sets on every
    # accepted socket, as real servers do) the body waits for the client's delayed
    # acknowledgement (40 ms per request).
    disable_nagle_algorithm = True
    _routes = []

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        _collect_routes(cls)

    # --- replies -------------------------------------------------------------------------------

    def send_text(self, status, text, content_type="text/plain", headers=None):
        data = text.encode() if isinstance(text, str) else text
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        self._replied = True

    def send_json(self, status, obj, headers=None):
        self.send_text(status, json.dumps(obj), "application/json", headers)

    def json_body(self):
        return json.loads(self.body) if self.body else None

    def fault_body(self, status):
        return {"errors": ["injected failure %d" % status]}

    # --- dispatch ------------------------------------------------------------------------------

    def log_message(self, fmt, *args):
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > _MAX_BODY:
            raise ValueError("bad Content-Length")
        return self.rfile.read(length) if length else b""

    def _dispatch(self):
        self._replied = False
        parts = urllib.parse.urlsplit(self.path)
        self.path_only = parts.path
        self.raw_query = parts.query
        self.query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        try:
            self.body = self._read_body()
        except ValueError:
            self.close_connection = True
            return self.send_json(400, {"errors": ["bad request body"]})
        if self.path_only.startswith("/_fake/"):
            return self._answer()
        srv = self.server
        with srv.lock:
            srv.log.append({"method": self.command, "path": self.path_only,
                            "query": self.raw_query, "peer_port": self.client_address[1],
                            "headers": {k.lower(): v for k, v in self.headers.items()},
                            "body": self.body.decode("utf-8", "replace")})
            srv.in_flight += 1
            srv.peak_in_flight = max(srv.peak_in_flight, srv.in_flight)
            cfg = dict(srv.config)
        try:
            if cfg["latency_ms"] > 0:
                time.sleep(cfg["latency_ms"] / 1000.0)
            if cfg["hang_path"] and re.search(cfg["hang_path"], self.path_only):
                if not self._hang():
                    return
                with srv.lock:  # a released request meets the faults armed with its release
                    cfg = dict(srv.config)
            if self._take_failure(cfg):
                return self._send_failure(cfg)
            self._answer()
        finally:
            with srv.lock:
                srv.in_flight -= 1

    def _take_failure(self, cfg):
        if not cfg["fail_status"] or cfg["fail_count"] == 0:
            return False
        if cfg["fail_path"] and not re.search(cfg["fail_path"], self.path_only):
            return False
        with self.server.lock:
            count = self.server.config["fail_count"]
            if count == 0:
                return False
            if count > 0:
                self.server.config["fail_count"] = count - 1
        return True

    def _send_failure(self, cfg):
        status, headers, body = cfg["fail_status"], cfg["fail_headers"], cfg["fail_body"]
        if body is None:
            return self.send_json(status, self.fault_body(status), headers)
        try:
            json.loads(body)
            content_type = "application/json"
        except ValueError:
            content_type = "text/html"
        self.send_text(status, body, content_type, headers)

    def _hang(self):
        # Holds the connection without answering until the client gives up or the fake stops
        # (False), or until hang_path no longer matches the request (True: answer it).
        self.close_connection = True
        conn = self.connection
        while not self.server.stopping.is_set():
            with self.server.lock:
                hang = self.server.config["hang_path"]
            if not hang or not re.search(hang, self.path_only):
                return True
            ready, _, _ = select.select([conn], [], [], 0.1)
            if ready:
                try:
                    if not conn.recv(1, socket.MSG_PEEK):
                        return False
                except (OSError, ssl.SSLError):
                    return False
        return False

    def _answer(self):
        for method, rx, fn in type(self)._routes:
            if method not in ("*", self.command):
                continue
            m = rx.fullmatch(self.path_only)
            if m:
                try:
                    fn(self, m)
                except Exception as e:  # a fault of the fake: say so rather than drop the line
                    traceback.print_exc()
                    if self._replied:
                        raise
                    return self.send_json(500, {"errors": ["fake raised: %r" % e]})
                if not self._replied:
                    self.send_text(204, b"")
                return
        self.send_json(404, {"errors": ["no route for %s %s" % (self.command, self.path_only)]})

    # --- the control endpoints every fake has ----------------------------------------------------

    @route("POST", r"/_fake/config")
    def _config_set(self, m):
        update = self.json_body() or {}
        unknown = set(update) - set(_DEFAULT_CONFIG)
        if unknown:
            return self.send_json(400, {"errors": ["unknown config keys: %s" % sorted(unknown)]})
        with self.server.lock:
            self.server.config.update(update)
            cfg = dict(self.server.config)
        self.send_json(200, cfg)

    @route("GET", r"/_fake/config")
    def _config_get(self, m):
        with self.server.lock:
            cfg = dict(self.server.config)
        self.send_json(200, cfg)

    @route("GET", r"/_fake/stats")
    def _stats(self, m):
        with self.server.lock:
            out = {"requests": list(self.server.log), "in_flight": self.server.in_flight,
                   "peak_in_flight": self.server.peak_in_flight}
        self.send_json(200, out)

    @route("POST", r"/_fake/reset")
    def _reset(self, m):
        with self.server.lock:
            self.server.log.clear()
            self.server.peak_in_flight = self.server.in_flight
            self.server.config = dict(_DEFAULT_CONFIG)
        self.on_reset()
        self.send_json(200, {})

    def on_reset(self):
        """Override to clear a fake's own state on /_fake/reset (called without the lock held)."""


def _collect_routes(cls):
    # A class's own routes come first, then those it inherits (the control endpoints last).
    own = [(m, rx, fn) for fn in cls.__dict__.values() if callable(fn)
           for (m, rx) in getattr(fn, "_routes", [])]
    cls._routes = own + list(cls._routes)


_collect_routes(Handler)
for _m in _METHODS:
    setattr(Handler, "do_" + _m, Handler._dispatch)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, handler_cls, port=0, tls=None):
        super().__init__(("127.0.0.1", port), handler_cls)
        self.lock = threading.Lock()
        self.state = {}
        self.options = None
        self.log = []
        self.in_flight = 0
        self.peak_in_flight = 0
        self.config = dict(_DEFAULT_CONFIG)
        self.stopping = threading.Event()
        self.tls = tls

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the request's own thread so a silent client blocks no one.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)


def _watch_stdin(server):
    try:
        if not stat.S_ISFIFO(os.fstat(0).st_mode):
            return
    except OSError:
        return
    def run():
        while os.read(0, 4096):
            pass
        server.stopping.set()
        os._exit(0)
    threading.Thread(target=run, daemon=True).start()


def serve(handler_cls, setup=None, add_options=None, description=None):
    """Runs a fake: parses the options (the base's, and those add_options(parser) adds, so that
    --help lists them all), calls setup(server) if given, prints the port. The parsed options
    are server.options."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--port", type=int, default=0,
                        help="port on 127.0.0.1 (default: a free one); printed as PORT <n>")
    parser.add_argument("--tls-cert", help="serve HTTPS with this certificate (PEM)")
    parser.add_argument("--tls-key", help="the key of --tls-cert (PEM)")
    if add_options is not None:
        add_options(parser)
    opts = parser.parse_args()
    tls = None
    if opts.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(opts.tls_cert, opts.tls_key)
    server = Server(handler_cls, opts.port, tls)
    server.options = opts
    if setup is not None:
        setup(server)
    _watch_stdin(server)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping.set()


if __name__ == "__main__":
    # Run on its own, it is the HTTP layer's test server: /echo[/...] answers with the request
    # as JSON, /status/<code> with a chosen status line.
    class Echo(Handler):
        @route("*", r"/echo(/.*)?")
        def echo(self, m):
            self.send_json(200, {"method": self.command, "path": self.path_only,
                                 "query": self.raw_query,
                                 "headers": {k.lower(): v for k, v in self.headers.items()},
                                 "body": self.body.decode("utf-8", "replace")})

        @route("*", r"/status/(?P<code>[0-9]{3})")
        def status(self, m):
            # ?reason=... sets the reason phrase (empty: none), ?body=... the body (its bytes as
            # percent-encoded, UTF-8 or not), ?location=... a Location header.
            reason = self.query.get("reason", [None])[0]
            body = b""
            for part in self.raw_query.split("&"):
                name, _, value = part.partition("=")
                if name == "body":
                    body = urllib.parse.unquote_to_bytes(value.replace("+", " "))
            self.send_response(int(m["code"]), reason)
            self.send_header("Content-Type", "text/plain")
            if "location" in self.query:
                self.send_header("Location", self.query["location"][0])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self._replied = True

    serve(Echo)
