"""A test fake (tests/fakes/fake_{vault,netbox,licenses}.py) with a clock on every request.

    python3 bench/timed_fake.py vault|netbox|licenses [the fake's own options]

Serves exactly what the fake serves, plus two control routes:
  GET /_fake/timing   [[start, end, method, path], ...] of every logged request, in
                      CLOCK_MONOTONIC seconds (shared by all processes on the machine, so the
                      intervals of the three fakes can be laid side by side);
                      POST /_fake/reset clears it with the request log.
  POST /_fake/record  {"file": PATH} appends every request and its answer, as they went over the
                      wire, to PATH (the recording bench/replay_fake.c serves); {"file": ""} stops.

The benchmarks take the chain of requests that followed one another from these intervals
instead of guessing it from the code.
"""

import os
import struct
import sys
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "tests", "fakes"))

import httpfake  # noqa: E402

_FAKES = {"vault": ("fake_vault", "Vault"), "netbox": ("fake_netbox", "NetBox"),
          "licenses": ("fake_licenses", "Licenses")}


class _Tee:
    """The handler's output stream, keeping a copy of what is written."""

    def __init__(self, raw):
        self.raw = raw
        self.parts = []

    def write(self, data):
        self.parts.append(bytes(data))
        return self.raw.write(data)

    def __getattr__(self, name):
        return getattr(self.raw, name)


def timed(base):
    class Timed(base):
        def _dispatch(self):
            start = time.monotonic()
            tee = None
            if self.server.__dict__.get("record") and not self.path.startswith("/_fake/"):
                tee = self.wfile = _Tee(self.wfile)
            try:
                super()._dispatch()
            finally:
                if tee is not None:
                    self.wfile = tee.raw
                    self._record(b"".join(tee.parts))
                if not self.path_only.startswith("/_fake/"):
                    end = time.monotonic()
                    with self.server.lock:
                        self.server.__dict__.setdefault("timing", []).append(
                            [start, end, self.command, self.path_only])

        def _record(self, answer):
            key = ("%s %s\n" % (self.command, self.path)).encode() + getattr(self, "body", b"")
            with self.server.lock:
                out = self.server.__dict__.get("record")
                if out is not None:
                    out.write(struct.pack(">I", len(key)) + key +
                              struct.pack(">I", len(answer)) + answer)

        @httpfake.route("POST", r"/_fake/record")
        def _record_to(self, m):
            path = (self.json_body() or {}).get("file", "")
            with self.server.lock:
                old = self.server.__dict__.pop("record", None)
                if old is not None:
                    old.close()
                if path:
                    self.server.__dict__["record"] = open(path, "ab")
            self.send_json(200, {})

        @httpfake.route("GET", r"/_fake/timing")
        def _timing(self, m):
            with self.server.lock:
                out = list(self.server.__dict__.get("timing", []))
            self.send_json(200, out)

        def on_reset(self):
            with self.server.lock:
                self.server.__dict__["timing"] = []
            super().on_reset()

    for method in httpfake._METHODS:
        setattr(Timed, "do_" + method, Timed._dispatch)
    return Timed


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in _FAKES:
        sys.exit("usage: timed_fake.py vault|netbox|licenses [options]")
    module_name, class_name = _FAKES[sys.argv.pop(1)]
    module = __import__(module_name)
    handler = timed(getattr(module, class_name))
    setup = getattr(module, "_setup", None)
    httpfake.serve(handler, setup=setup, add_options=getattr(module, "_options", None))


if __name__ == "__main__":
    main()
