"""A fake Vault server for the tests: real HTTP on loopback, state in memory.

Built on httpfake (latency, injected statuses, hanging paths, request log, peak in flight).
Answers follow Vault's HTTP API v1 shapes:

  sys         GET sys/init, sys/seal-status (no token, answered while sealed)
  auth        POST auth/<mount>/login (AppRole); GET auth/token/lookup-self;
              POST auth/token/renew-self ({"increment": seconds or "1h"}), auth/token/revoke-self
  kv v2       GET/POST/PUT/PATCH/DELETE <mount>/data/<path> (?version=N, options.cas,
              merge-patch), LIST <mount>/metadata/<folder> (404 for an empty folder),
              GET <mount>/metadata/<path>, on the kv v2 mounts: those of --kv-mounts, those
              enabled through sys/mounts, and those the seed control route fills
  pki         POST <pki>/issue/<role>, <pki>/sign/<role> (format pem|der|pem_bundle,
              private_key_format der|pkcs8, the role's name and TTL restrictions), <pki>/revoke;
              GET <pki>/cert/<serial>, <pki>/cert/ca_chain, <pki>/ca/pem; LIST <pki>/roles. A
              real CA made with the openssl command-line tool at start; "pki" exists, more via
              the control route. A PKI route on a mount that is not a PKI mount answers 404
              "no handler for route", as Vault does
  logical     GET/LIST any other path of a mount: entries seeded with the control route (raw
              Read). A write there (a kv v2 path without "data/") answers 404 "no handler for
              route", as does every request to a mount that does not exist (no kv v2 mount is
              made by a write, as Vault makes none)
  set-up      what an administrator does (the root token, or a token whose policy grants it):
              POST/PUT sys/mounts/<path> ({"type": "kv", "options": {"version": "2"}} or
              {"type": "pki"}), sys/mounts/<path>/tune, GET sys/mounts; PUT/POST and GET
              sys/policies/acl/<name> ({"policy": "<HCL>"}); POST sys/auth/<path>
              ({"type": "approle"}); POST auth/<mount>/role/<name> (token_policies, token_ttl),
              GET .../role-id, POST .../secret-id; POST <pki>/root/generate/internal
              (common_name, ttl), POST <pki>/roles/<name> (allowed_domains, allow_subdomains,
              allow_bare_domains, allow_ip_sans, max_ttl, ou)

Every route but sys/init, sys/seal-status, login and cert/* needs a live token (X-Vault-Token or
a Bearer header): an unknown, revoked or expired one gets 403 {"errors": ["permission denied"]}.
A token is bound by its policies: those of the AppRole that made it (written through
sys/policies/acl), or the --policy file for credentials set with the control route. While
sealed, everything but sys/init and sys/seal-status answers 503 {"errors": ["Vault is sealed"]}.

Control routes (not logged, never delayed or failed), besides httpfake's own:
  POST /_fake/vault/settings   merge into the settings below; answers the settings
       sealed (false)          sealed as a real Vault is: 503 everywhere but sys/*
       report_sealed (false)   only sys/seal-status says sealed
       initialized (true)      what sys/init says
       token_ttl (3600), token_renewable (true)   of tokens that logins make
       token_max_ttl (2764800) no token lives past its issue plus this (Vault's 768 h system
                               maximum by default): a login's TTL and each renewal are capped
                               at it, so near it a renewal no longer extends the token
       login_empty (false)     a login answers 200 without an auth part
       lookup_override ({})    merged into lookup-self's data (e.g. a broken expire_time)
       login_hold (false)      logins wait (logged, in flight) until it is false again
       policy_off (false)      the --policy file refuses nothing (a test that reaches paths
                               outside it on purpose)
       issue_expired (false)   issue makes certificates whose validity ended a day ago
  POST /_fake/vault/approle    {"role_id", "secret_id", "mount": "approle"}: accepted credentials
  POST /_fake/vault/seed       {"mount": "secret", "secrets": {"a/b": {...}}}: one version each,
                               on a kv v2 mount made for the seed when there is none
  GET  /_fake/vault/kv/<mount>/<path>   {"current": n, "versions": [{"data", "deleted",
                                         "destroyed"}...]} or 404
  GET  /_fake/vault/tokens     {"<token>": {"accessor", "ttl", "creation_ttl", "renewable", "revoked",
                                "expired", "renewals": [increments]}}
  POST /_fake/vault/expire_tokens       every token counts as expired from now on
  POST /_fake/vault/pki        {"mount": "pki_x", "roles": ["server"], "intermediate": false}
                               roles may also be {"name": {"allowed_domains": [...],
                               "allow_subdomains": false, "allow_bare_domains": false,
                               "allow_ip_sans": true, "max_ttl": seconds, "ou": [...]}}: a role
                               given by name alone allows any name; "ou" are the organisational
                               units of the certificates it issues (a signed request keeps the
                               subject it has); {"mount", "remove": true} removes it
  GET  /_fake/vault/pki_issued/<mount>   {"issued": [serials in order], "revoked": [serials]}
  POST /_fake/vault/barrier    {"path": "regex", "parties": 2, "timeout": 10}: kv writes (POST,
                               PUT, PATCH) whose "<mount>/data/<path>" matches wait until
                               `parties` of them have arrived (or the timeout passed), then
                               go on in the order they arrived; once
  POST /_fake/vault/interpose  {"path": "<mount>/<path>", "data": {...}, "count": 1}: before the
                               next kv write to that secret, another writer's merge patch of
                               `data` is stored as a new version (the first one when the secret
                               does not exist), so a check-and-set against the version read
                               meets a conflict
  POST /_fake/vault/write_faults  [{"method": "PATCH", "path": "regex", "skip": 0, "count": 1,
                               "status": 500}]: fail matching requests (after `skip` of them
                               have passed), as httpfake's faults do but by method too
  GET  /_fake/vault/write_faults  {"met": ["METHOD path status", ...]}: the faults met so far
  POST /_fake/vault/logical    {"path": {...}}: raw store entries; an entry holding "keys" is
                               also the answer to a LIST of its path, as it is
  POST /_fake/vault/lost_answers  [{"method": "PATCH", "path": "regex", "skip": 0, "count": 1,
                               "mode": "502"}]: matching requests are carried out, then their
                               answer is lost: "502" answers a proxy's HTML error page instead,
                               "reset" resets the connection without answering
  GET  /_fake/vault/lost_answers  {"met": ["METHOD path mode", ...]}: the answers lost so far
  POST /_fake/vault/kv_delete  {"mount": "salt", "path": "minion/prod/x"}: an operator's
                               `vault kv delete`, as DELETE <mount>/data/<path> does it: the
                               latest version is soft-deleted (its metadata keeps the version
                               and gets a deletion_time; reads answer 404 with that metadata,
                               and a check-and-set write must name the current version)
  POST /_fake/vault/pki_cert   {"mount", "subject": "/CN=a/OU=prod/OU=web", "dns": [...],
                                "expired": false}: a certificate of the mount's CA with a new
                               key, known under its serial; answers {"serial_number",
                               "certificate", "private_key"}. "expired" makes one whose validity
                               ended a day ago
  POST /_fake/vault/lookup_faults  {"status": 503, "count": 4} or {"timeout": true,
                               "seconds": 60}: the next `count` lookup-self requests (or those
                               of the next `seconds`) fail with that status, or are held
                               unanswered until the client gives up ("timeout"); before the
                               token is checked, as from a proxy. {} ends the fault
  GET  /_fake/vault/token_stats   {"live": n, "issued": n, "revoked": n, "lookup_faults_met": n}:
                               live tokens were issued by a login, neither revoked nor expired
  POST /_fake/vault/clear      default settings, no tokens, empty stores, no mounts made by
                               seeds (credentials and the other mounts kept)

Run: python3 fake_vault.py [--port N] [--policy FILE] [--root-token TOKEN] [--kv-mounts A,B]
(--help lists every option); prints "PORT <n>" once listening. With --policy, the ACL policy in
FILE binds the tokens of the control route's credentials (vault_policy.py): a request it does not
allow gets 403 as from Vault. With --root-token, TOKEN is a root token, allowed everything (the
set-up routes too). --kv-mounts names the key/value mounts there from the start (default:
secret, as on a development Vault).
"""

import datetime
import json
import os
import re
import secrets
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import httpfake  # noqa: E402
import vault_policy  # noqa: E402
from httpfake import route  # noqa: E402

_DEFAULT_SETTINGS = {
    "sealed": False,
    "report_sealed": False,
    "initialized": True,
    "token_ttl": 3600,
    "token_max_ttl": 2764800,
    "token_renewable": True,
    "login_empty": False,
    "lookup_override": {},
    "login_hold": False,
    "policy_off": False,
    "issue_expired": False,
}

_KV_MOUNT = {"type": "kv", "options": {"version": "2"}}


def _rfc3339(ts):
    dt = datetime.datetime.fromtimestamp(ts, datetime.timezone.utc)
    return dt.strftime("%Y-%m-%dT%H:%M:%S.%f") + "000Z"


def _parse_duration(value, default):
    """Seconds from a number or a text such as "90", "90s", "15m", "1h"."""
    if value is None or value == "":
        return default
    if isinstance(value, (int, float)):
        return int(value)
    text = str(value)
    units = {"s": 1, "m": 60, "h": 3600, "d": 86400}
    if text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(float(text))


def _merge_patch(target, patch):
    """RFC 7386 JSON merge patch."""
    if not isinstance(patch, dict):
        return patch
    out = dict(target) if isinstance(target, dict) else {}
    for k, v in patch.items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = _merge_patch(out.get(k), v)
    return out


# --- the CA ---------------------------------------------------------------------------------


class CA:
    """A root CA, optionally with an intermediate, made and used through the openssl tool."""

    def __init__(self, workdir, name, parent=None):
        self.dir = tempfile.mkdtemp(prefix="ca-", dir=workdir)
        self.key = os.path.join(self.dir, "ca.key")
        self.cert = os.path.join(self.dir, "ca.pem")
        self.lock = threading.Lock()
        self.parent = parent
        self._openssl("genrsa", "-traditional", "-out", self.key, "2048")
        ext = os.path.join(self.dir, "ca.ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                    "subjectKeyIdentifier=hash\n")
        if parent is None:
            self._openssl("req", "-x509", "-new", "-key", self.key, "-out", self.cert,
                          "-days", "3650", "-subj", "/CN=" + name, "-addext",
                          "basicConstraints=critical,CA:TRUE", "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign")
        else:
            csr = os.path.join(self.dir, "ca.csr")
            self._openssl("req", "-new", "-key", self.key, "-out", csr, "-subj", "/CN=" + name)
            parent.sign_file(csr, self.cert, 3650 * 86400, ext, self._serial())

    @staticmethod
    def _openssl(*args, data=None):
        res = subprocess.run(["openssl"] + list(args), input=data, capture_output=True)
        if res.returncode != 0:
            raise RuntimeError("openssl %s: %s" % (args[0], res.stderr.decode(errors="replace")))
        return res.stdout

    @staticmethod
    def _serial():
        return secrets.token_hex(16)

    def pem(self):
        with open(self.cert) as f:
            return f.read()

    def chain(self):
        """PEM texts from this CA up to the root."""
        out = [self.pem().strip()]
        if self.parent is not None:
            out += self.parent.chain()
        return out

    def sign_file(self, csr_path, out_path, ttl, ext_path, serial_hex):
        with self.lock:
            self._openssl("x509", "-req", "-in", csr_path, "-CA", self.cert, "-CAkey", self.key,
                          "-set_serial", "0x" + serial_hex, "-days", str(max(1, ttl // 86400)),
                          "-out", out_path, "-extfile", ext_path)

    def sign_csr(self, csr_pem, common_name, alt_names, ip_sans, ttl):
        work = tempfile.mkdtemp(dir=self.dir)
        try:
            csr = os.path.join(work, "req.csr")
            with open(csr, "w") as f:
                f.write(csr_pem)
            sans = ["DNS:" + n for n in [common_name] + alt_names if n]
            sans += ["IP:" + ip for ip in ip_sans if ip]
            ext = os.path.join(work, "leaf.ext")
            with open(ext, "w") as f:
                f.write("basicConstraints=CA:FALSE\n"
                        "keyUsage=critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth,clientAuth\n")
                if sans:
                    f.write("subjectAltName=" + ",".join(sans) + "\n")
            serial = self._serial()
            out = os.path.join(work, "leaf.pem")
            self.sign_file(csr, out, ttl, ext, serial)
            with open(out) as f:
                return f.read(), ":".join(serial[i:i + 2] for i in range(0, len(serial), 2))
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def make_cert(self, subject, dns, expired):
        """A new key and a certificate for it with that subject (OUs kept in order)."""
        work = tempfile.mkdtemp(dir=self.dir)
        try:
            key = self._openssl("genrsa", "-traditional", "2048").decode()
            csr = self._openssl("req", "-new", "-key", "/dev/stdin", "-subj", subject,
                                data=key.encode()).decode()
            paths = {n: os.path.join(work, n) for n in ("req.csr", "leaf.ext", "leaf.pem",
                                                         "ca.cnf", "index.txt", "serial")}
            with open(paths["req.csr"], "w") as f:
                f.write(csr)
            with open(paths["leaf.ext"], "w") as f:
                f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n")
                if dns:
                    f.write("subjectAltName=" + ",".join("DNS:" + d for d in dns) + "\n")
            open(paths["index.txt"], "w").close()
            with open(paths["serial"], "w") as f:
                f.write(self._serial() + "\n")
            with open(paths["ca.cnf"], "w") as f:
                f.write("[ca]\ndefault_ca = d\n[d]\ndatabase = %s\nnew_certs_dir = %s\nserial = %s\n"
                        "default_md = sha256\npolicy = p\nunique_subject = no\n"
                        "[p]\ncommonName = supplied\n" % (paths["index.txt"], work, paths["serial"]))
            now = time.time()
            start, end = (now - 3 * 86400, now - 86400) if expired else (now - 60,
                                                                          now + 30 * 86400)
            fmt = "%Y%m%d%H%M%SZ"
            utc = datetime.timezone.utc
            with self.lock:
                self._openssl("ca", "-batch", "-config", paths["ca.cnf"], "-cert", self.cert,
                              "-keyfile", self.key, "-in", paths["req.csr"], "-out",
                              paths["leaf.pem"], "-notext", "-preserveDN", "-extfile",
                              paths["leaf.ext"],
                              "-startdate",
                              datetime.datetime.fromtimestamp(start, utc).strftime(fmt),
                              "-enddate", datetime.datetime.fromtimestamp(end, utc).strftime(fmt))
            cert = self._openssl("x509", "-in", paths["leaf.pem"]).decode()
            serial = self._openssl("x509", "-in", paths["leaf.pem"], "-noout",
                                   "-serial").decode().strip().split("=", 1)[1].lower()
            if len(serial) % 2:
                serial = "0" + serial
            return cert, key, ":".join(serial[i:i + 2] for i in range(0, len(serial), 2))
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def issue(self, subject, common_name, alt_names, ip_sans, ttl):
        key = self._openssl("genrsa", "-traditional", "2048").decode()
        csr = self._openssl("req", "-new", "-key", "/dev/stdin", "-subj", subject,
                            data=key.encode()).decode()
        cert, serial = self.sign_csr(csr, common_name, alt_names, ip_sans, ttl)
        return cert, key, serial


# --- the server -----------------------------------------------------------------------------


class Vault(httpfake.Handler):
    # ---- helpers ----

    def errors(self, status, *texts):
        self.send_json(status, {"errors": list(texts)})

    def token(self):
        tok = self.headers.get("X-Vault-Token")
        if not tok:
            auth = self.headers.get("Authorization", "")
            if auth.startswith("Bearer "):
                tok = auth[len("Bearer "):]
        return tok

    def sealed(self):
        with self.server.lock:
            return self.server.state["settings"]["sealed"]

    def is_root(self):
        root = self.server.options.root_token
        return root is not None and self.token() == root

    def token_rules(self, info):
        """The rules that bind a token (the caller holds the lock): its AppRole's policies as
        written through the API, or, for credentials set by the control route, the --policy
        file (None: nothing is refused)."""
        if info.get("policies") is None:
            return self.server.policy
        return vault_policy.merged(self.server.state["policies"].get(name, {})
                                   for name in info["policies"])

    def guard(self, admin=False):
        """False (with the answer sent) unless Vault is unsealed and the token is live and
        allowed the request. The root token is allowed everything; `admin` requests (mounts,
        policies, AppRoles, PKI set-up) need it or a policy that grants them."""
        if self.sealed():
            self.errors(503, "Vault is sealed")
            return False
        if self.is_root():
            return True
        tok = self.token()
        with self.server.lock:
            info = self.server.state["tokens"].get(tok) if tok else None
            live = info is not None and not info["revoked"] and not _expired(info)
            rules = self.token_rules(info) if live else None
            policy_off = self.server.state["settings"]["policy_off"]
        if not live or (admin and rules is None):
            self.errors(403, "permission denied")
            return False
        denied = None if policy_off and not admin else vault_policy.refusal(self, rules)
        if denied:
            self.errors(403, *denied)
        return not denied

    def envelope(self, data=None, auth=None, status=200, warnings=None):
        self.send_json(status, {"request_id": secrets.token_hex(8), "lease_id": "",
                                "lease_duration": 0, "renewable": False, "data": data,
                                "auth": auth, "warnings": warnings, "wrap_info": None})

    def wait_at_barrier(self, path):
        """Holds a kv write at the barrier set for its path until all its parties arrived."""
        srv = self.server
        with srv.barrier_cv:
            b = srv.state.get("barrier")
            if not b or not re.search(b["path"], path):
                return
            b["arrived"] += 1
            srv.barrier_cv.notify_all()
            srv.barrier_cv.wait_for(lambda: b["arrived"] >= b["parties"], timeout=b["timeout"])
            if srv.state.get("barrier") is b:
                srv.state["barrier"] = None

    def _answer(self):
        if not self.path_only.startswith("/_fake/"):
            if self._take_write_fault():
                return
            mode = self._take_lost_answer()
            if mode:
                return self._answer_lost(mode)
        super()._answer()

    def _take_fault(self, faults, met, outcome):
        """The first fault of state[faults] that matches this request (method, path regex, after
        `skip` matches, `count` times; -1 for ever), counted and noted in state[met] with
        outcome(fault); None when none matches."""
        with self.server.lock:
            for f in self.server.state[faults]:
                if f.get("method", self.command) != self.command or f.get("count", 1) == 0:
                    continue
                if not re.search(f.get("path", ""), self.path_only):
                    continue
                if f.get("skip", 0) > 0:
                    f["skip"] -= 1
                    continue
                if f.get("count", 1) > 0:
                    f["count"] = f.get("count", 1) - 1
                self.server.state[met].append(
                    "%s %s %s" % (self.command, self.path_only, outcome(f)))
                return f
        return None

    def _take_write_fault(self):
        f = self._take_fault("write_faults", "write_met", lambda f: int(f.get("status", 500)))
        if f is None:
            return False
        status = int(f.get("status", 500))
        self.errors(status, "injected failure %d" % status)
        return True

    # ---- lost answers: a request carried out whose answer never reaches the client ----

    _PROXY_502 = ("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
                  "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n"
                  "</body>\r\n</html>\r\n")

    def send_text(self, status, text, content_type="text/plain", headers=None):
        if getattr(self, "_swallowing", False):
            self._replied = True  # carried out; the answer goes nowhere
            return
        super().send_text(status, text, content_type, headers)

    def _take_lost_answer(self):
        """The mode of the first lost-answer fault matching this request (counted), or None."""
        f = self._take_fault("lost_answers", "lost_met", lambda f: f.get("mode", "502"))
        return None if f is None else f.get("mode", "502")

    def _answer_lost(self, mode):
        self._swallowing = True
        try:
            super()._answer()
        finally:
            self._swallowing = False
        if mode == "reset":
            # RST instead of an answer, as when a proxy or the network drops the connection.
            self.close_connection = True
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
            return
        self.send_text(502, self._PROXY_502, "text/html")

    @route("POST", r"/_fake/vault/lost_answers")
    def c_lost_answers(self, m):
        self._set_faults("lost_answers")

    @route("GET", r"/_fake/vault/lost_answers")
    def c_lost_met(self, m):
        self._send_met("lost_met")

    def _set_faults(self, faults):
        body = self.json_body() or []
        with self.server.lock:
            self.server.state[faults] = [dict(f) for f in body]
        self.send_json(200, {})

    def _send_met(self, met):
        with self.server.lock:
            out = {"met": list(self.server.state[met])}
        self.send_json(200, out)

    # ---- soft delete, as an operator's `vault kv delete` ----

    @route("POST", r"/_fake/vault/kv_delete")
    def c_kv_delete(self, m):
        body = self.json_body() or {}
        with self.server.lock:
            _soft_delete(self.server.state, body.get("mount") or "secret",
                         self.clean(body["path"]))
        self.send_json(200, {})

    @staticmethod
    def clean(path):
        return "/".join(p for p in urllib.parse.unquote(path or "").split("/") if p)

    # ---- sys ----

    @route("GET", r"/v1/sys/init")
    def sys_init(self, m):
        with self.server.lock:
            init = self.server.state["settings"]["initialized"]
        self.send_json(200, {"initialized": init})

    @route("GET", r"/v1/sys/seal-status")
    def sys_seal(self, m):
        with self.server.lock:
            s = self.server.state["settings"]
            sealed = s["sealed"] or s["report_sealed"]
            init = s["initialized"]
        self.send_json(200, {"type": "shamir", "initialized": init, "sealed": sealed, "t": 1,
                             "n": 1, "progress": 0, "nonce": "", "version": "1.15.0"})

    # ---- auth ----

    @route("POST", r"/v1/auth/(?P<mount>.+)/login")
    def login(self, m):
        deadline = time.time() + 60
        while time.time() < deadline:
            with self.server.lock:
                if not self.server.state["settings"]["login_hold"]:
                    break
            time.sleep(0.005)
        if self.sealed():
            return self.errors(503, "Vault is sealed")
        try:
            body = self.json_body() or {}
        except ValueError:
            return self.errors(400, "failed to parse JSON input")
        role_id, secret_id = body.get("role_id"), body.get("secret_id")
        if not role_id:
            return self.errors(400, "missing role_id")
        if not secret_id:
            return self.errors(400, "missing secret_id")
        mount = self.clean(m["mount"])
        with self.server.lock:
            st = self.server.state
            settings = dict(st["settings"])
            ok = st["approles"].get((mount, role_id)) == secret_id
            policies, ttl = None, int(settings["token_ttl"])
            for (role_mount, _), role in st["roles"].items():
                if (not ok and role_mount == mount and role["role_id"] == role_id
                        and secret_id in role["secret_ids"]):
                    ok, policies = True, role["token_policies"]
                    ttl = role["token_ttl"] or ttl
            if not ok:
                pass
            elif settings["login_empty"]:
                pass
            else:
                tok = "hvs." + secrets.token_urlsafe(24)
                ttl = min(ttl, int(settings["token_max_ttl"]))
                now = time.time()
                st["tokens"][tok] = {"accessor": secrets.token_urlsafe(18), "ttl": ttl,
                                     "creation_ttl": ttl, "issue": now, "expire": now + ttl,
                                     "renewable": bool(settings["token_renewable"]),
                                     "revoked": False, "renewals": [], "role_id": role_id,
                                     "policies": policies}
                info = dict(st["tokens"][tok])
        if not ok:
            return self.errors(400, "invalid role or secret ID")
        if settings["login_empty"]:
            return self.envelope()
        names = ["default"] + list(info["policies"] or [])
        self.envelope(auth={"client_token": tok, "accessor": info["accessor"],
                            "policies": names, "token_policies": names,
                            "metadata": {"role_name": "fake"}, "lease_duration": info["ttl"],
                            "renewable": info["renewable"], "entity_id": "",
                            "token_type": "service", "orphan": True})

    @route("GET", r"/v1/auth/token/lookup-self")
    def lookup_self(self, m):
        if self.take_lookup_fault():
            return
        if not self.guard():
            return
        tok = self.token()
        if self.is_root():
            # A root token has no TTL: it never expires.
            return self.envelope(data={"id": tok, "accessor": "", "policies": ["root"], "ttl": 0,
                                       "creation_ttl": 0, "expire_time": None,
                                       "issue_time": _rfc3339(time.time()), "renewable": False,
                                       "explicit_max_ttl": 0, "num_uses": 0, "meta": None,
                                       "display_name": "root", "type": "service"})
        with self.server.lock:
            info = dict(self.server.state["tokens"][tok])
            override = dict(self.server.state["settings"]["lookup_override"])
        now = time.time()
        data = {"id": tok, "accessor": info["accessor"], "policies": ["default"],
                "ttl": max(0, int(info["expire"] - now)), "creation_ttl": info["creation_ttl"],
                "expire_time": _rfc3339(info["expire"]), "issue_time": _rfc3339(info["issue"]),
                "renewable": info["renewable"], "explicit_max_ttl": 0, "num_uses": 0,
                "meta": {"role_name": "fake"}, "display_name": "approle", "type": "service"}
        data.update(override)
        self.envelope(data=data)

    @route("POST", r"/v1/auth/token/renew-self")
    def renew_self(self, m):
        if not self.guard():
            return
        try:
            body = self.json_body() or {}
        except ValueError:
            return self.errors(400, "failed to parse JSON input")
        tok = self.token()
        if self.is_root():
            return self.errors(400, "lease is not renewable")
        warnings = None
        with self.server.lock:
            info = self.server.state["tokens"][tok]
            max_ttl = int(self.server.state["settings"]["token_max_ttl"])
            if not info["renewable"]:
                renewed = None
            else:
                # An increment of 0 (or none) asks for the token's own TTL, as Vault does; the
                # token never lives past its maximum TTL.
                inc = _parse_duration(body.get("increment"), 0) or info["creation_ttl"]
                info["renewals"].append(inc)
                now = time.time()
                last = info["issue"] + max_ttl
                if now + inc > last:
                    warnings = ["TTL of %ds exceeded the effective max_ttl of %ds; TTL value is "
                                "capped accordingly" % (inc, max(0, int(last - now)))]
                info["expire"] = min(now + inc, last)
                info["ttl"] = max(0, int(info["expire"] - now))
                renewed = dict(info)
        if renewed is None:
            return self.errors(400, "lease is not renewable")
        self.envelope(auth={"client_token": tok, "accessor": renewed["accessor"],
                            "policies": ["default"], "token_policies": ["default"],
                            "metadata": {"role_name": "fake"},
                            "lease_duration": renewed["ttl"], "renewable": True},
                      warnings=warnings)

    @route("POST", r"/v1/auth/token/revoke-self")
    def revoke_self(self, m):
        if not self.guard():
            return
        if self.is_root():
            return self.errors(400, "the fake's root token cannot be revoked")
        with self.server.lock:
            self.server.state["tokens"][self.token()]["revoked"] = True
        self.send_text(204, b"")

    # ---- set-up, as an administrator's token does it (the guide's steps) ----

    def body_or_error(self):
        """The JSON body ({} when empty), or None with a 400 sent."""
        try:
            body = self.json_body() or {}
        except ValueError:
            self.errors(400, "failed to parse JSON input")
            return None
        if not isinstance(body, dict):
            self.errors(400, "failed to parse JSON input")
            return None
        return body

    @route("GET", r"/v1/sys/mounts")
    def sys_mounts(self, m):
        if not self.guard(admin=True):
            return
        with self.server.lock:
            st = self.server.state
            out = {path + "/": {"type": info["type"], "options": info["options"]}
                   for path, info in st["mounts"].items()}
            for path in st["pki"]:
                out.setdefault(path + "/", {"type": "pki", "options": None})
        self.send_json(200, dict(out, data=out))

    @route("POST", r"/v1/sys/mounts/(?P<path>.+)/tune")
    @route("PUT", r"/v1/sys/mounts/(?P<path>.+)/tune")
    def sys_mount_tune(self, m):
        if not self.guard(admin=True):
            return
        path = self.clean(m["path"])
        with self.server.lock:
            known = path in self.server.state["mounts"] or path in self.server.state["pki"]
        if not known:
            return self.errors(400, "cannot tune '%s/': no mount at this path" % path)
        if self.body_or_error() is None:
            return
        self.send_text(204, b"")

    @route("POST", r"/v1/sys/mounts/(?P<path>.+)")
    @route("PUT", r"/v1/sys/mounts/(?P<path>.+)")
    def sys_mount_enable(self, m):
        if not self.guard(admin=True):
            return
        body = self.body_or_error()
        if body is None:
            return
        path = self.clean(m["path"])
        kind = body.get("type") or ""
        version = str((body.get("options") or {}).get("version") or "1")
        if kind == "kv-v2":
            kind, version = "kv", "2"
        if kind not in ("kv", "pki"):
            return self.errors(400, "plugin not found in the catalog: %s" % kind)
        if kind == "kv" and version != "2":
            return self.errors(400, "this fake serves key/value version 2 only "
                                    "(options.version \"2\")")
        with self.server.lock:
            st = self.server.state
            taken = path in st["mounts"] or path in st["pki"] or path in ("sys", "auth")
            if not taken:
                st["mounts"][path] = dict(_KV_MOUNT) if kind == "kv" else {"type": "pki",
                                                                             "options": None}
                if kind == "pki":
                    st["pki"][path] = _new_pki(None, {}, None)
        if taken:
            return self.errors(400, "path is already in use at %s/" % path)
        self.send_text(204, b"")

    @route("POST", r"/v1/sys/policies/acl/(?P<name>[^/]+)")
    @route("PUT", r"/v1/sys/policies/acl/(?P<name>[^/]+)")
    def sys_policy_write(self, m):
        if not self.guard(admin=True):
            return
        body = self.body_or_error()
        if body is None:
            return
        name = urllib.parse.unquote(m["name"])
        if name == "root":
            return self.errors(400, "cannot update root policy")
        text = body.get("policy")
        if not isinstance(text, str) or not text.strip():
            return self.errors(400, "'policy' parameter not supplied or empty")
        try:
            rules = vault_policy.parse(text)
        except vault_policy.PolicyError as e:
            return self.errors(400, "failed to parse policy: %s" % e)
        with self.server.lock:
            self.server.state["policies"][name] = rules
            self.server.state["policy_texts"][name] = text
        self.send_text(204, b"")

    @route("GET", r"/v1/sys/policies/acl/(?P<name>[^/]+)")
    def sys_policy_read(self, m):
        if not self.guard(admin=True):
            return
        name = urllib.parse.unquote(m["name"])
        with self.server.lock:
            text = self.server.state["policy_texts"].get(name)
        if text is None:
            return self.errors(404)
        self.envelope(data={"name": name, "policy": text})

    @route("POST", r"/v1/sys/auth/(?P<path>.+)")
    @route("PUT", r"/v1/sys/auth/(?P<path>.+)")
    def sys_auth_enable(self, m):
        if not self.guard(admin=True):
            return
        body = self.body_or_error()
        if body is None:
            return
        path = self.clean(m["path"])
        if body.get("type") != "approle":
            return self.errors(400, "plugin not found in the catalog: %s" % body.get("type"))
        with self.server.lock:
            taken = path in self.server.state["auth_mounts"]
            self.server.state["auth_mounts"].add(path)
        if taken:
            return self.errors(400, "path is already in use at %s/" % path)
        self.send_text(204, b"")

    def approle(self, m, must_exist=True):
        """(key, role) of an AppRole route, or None with the answer sent: its auth mount must
        be enabled, and the role must exist unless it is being written."""
        mount, name = self.clean(m["mount"]), urllib.parse.unquote(m["name"])
        with self.server.lock:
            enabled = mount in self.server.state["auth_mounts"]
            role = self.server.state["roles"].get((mount, name))
        if not enabled:
            self.no_route(self.clean(m.group(0)[len("/v1/"):]))
            return None
        if must_exist and role is None:
            self.errors(400, 'role "%s" does not exist' % name)
            return None
        return (mount, name), role

    @route("POST", r"/v1/auth/(?P<mount>[^/]+)/role/(?P<name>[^/]+)")
    @route("PUT", r"/v1/auth/(?P<mount>[^/]+)/role/(?P<name>[^/]+)")
    def approle_write(self, m):
        if not self.guard(admin=True):
            return
        body = self.body_or_error()
        if body is None:
            return
        found = self.approle(m, must_exist=False)
        if found is None:
            return
        key, role = found
        policies = body.get("token_policies", body.get("policies", []))
        if isinstance(policies, str):
            policies = [p.strip() for p in policies.split(",") if p.strip()]
        try:
            ttl = _parse_duration(body.get("token_ttl"), 0)
        except ValueError:
            return self.errors(400, "invalid token_ttl")
        with self.server.lock:
            if role is None:
                role = self.server.state["roles"][key] = {"role_id": str(uuid.uuid4()),
                                                          "secret_ids": set()}
            role.update(token_policies=[p for p in policies if p != "default"], token_ttl=ttl)
        self.send_text(204, b"")

    @route("GET", r"/v1/auth/(?P<mount>[^/]+)/role/(?P<name>[^/]+)/role-id")
    def approle_role_id(self, m):
        if not self.guard(admin=True):
            return
        found = self.approle(m)
        if found is not None:
            self.envelope(data={"role_id": found[1]["role_id"]})

    @route("POST", r"/v1/auth/(?P<mount>[^/]+)/role/(?P<name>[^/]+)/secret-id")
    @route("PUT", r"/v1/auth/(?P<mount>[^/]+)/role/(?P<name>[^/]+)/secret-id")
    def approle_secret_id(self, m):
        if not self.guard(admin=True):
            return
        found = self.approle(m)
        if found is None:
            return
        secret_id = str(uuid.uuid4())
        with self.server.lock:
            found[1]["secret_ids"].add(secret_id)
        self.envelope(data={"secret_id": secret_id, "secret_id_accessor": str(uuid.uuid4()),
                            "secret_id_ttl": 0, "secret_id_num_uses": 0})

    @route("POST", r"/v1/(?P<mount>[^/]+)/root/generate/internal")
    @route("PUT", r"/v1/(?P<mount>[^/]+)/root/generate/internal")
    def pki_root_generate(self, m):
        p = self.pki(m["mount"])
        if p is None:
            return self.kv_or_logical(m)
        if not self.guard(admin=True):
            return
        body = self.body_or_error()
        if body is None:
            return
        if not body.get("common_name"):
            return self.errors(400, "the common_name field is required")
        ca = CA(self.server.workdir, body["common_name"])
        serial = CA._openssl("x509", "-in", ca.cert, "-noout", "-serial").decode()
        serial = serial.strip().split("=", 1)[1].lower()
        with self.server.lock:
            p["ca"] = ca
        self.envelope(data={"certificate": ca.pem().strip(), "issuing_ca": ca.pem().strip(),
                            "serial_number": ":".join(serial[i:i + 2]
                                                      for i in range(0, len(serial), 2)),
                            "expiration": int(time.time()) + _parse_duration(body.get("ttl"),
                                                                             87600 * 3600)})

    @route("POST", r"/v1/(?P<mount>[^/]+)/roles/(?P<name>[^/]+)")
    @route("PUT", r"/v1/(?P<mount>[^/]+)/roles/(?P<name>[^/]+)")
    def pki_role_write(self, m):
        p = self.pki(m["mount"])
        if p is None:
            return self.kv_or_logical(m)
        if not self.guard(admin=True):
            return
        body = self.body_or_error()
        if body is None:
            return

        def words(value):
            if isinstance(value, str):
                return [w.strip() for w in value.split(",") if w.strip()]
            return list(value or [])

        def flag(value, default):
            if isinstance(value, str):
                return value.lower() == "true"
            return default if value is None else bool(value)

        rules = {"allowed_domains": words(body.get("allowed_domains")),
                 "allow_subdomains": flag(body.get("allow_subdomains"), False),
                 "allow_bare_domains": flag(body.get("allow_bare_domains"), False),
                 "allow_ip_sans": flag(body.get("allow_ip_sans"), True),
                 "ou": words(body.get("ou"))}
        if body.get("max_ttl"):
            rules["max_ttl"] = _parse_duration(body["max_ttl"], 0)
        with self.server.lock:
            p["roles"][urllib.parse.unquote(m["name"])] = rules
        self.send_text(204, b"")

    # ---- pki (before the kv and logical routes, which take any mount) ----

    def pki(self, mount):
        with self.server.lock:
            return self.server.state["pki"].get(mount)

    def no_route(self, path):
        self.errors(404, 'no handler for route "%s". route entry not found.' % path)

    @route("POST", r"/v1/(?P<mount>[^/]+)/(?P<op>issue|sign)/(?P<role>[^/]+)")
    def pki_issue(self, m):
        if not self.guard():
            return
        p = self.pki(m["mount"])
        if p is None:
            return self.no_route(self.clean(m.group(0)[len("/v1/"):]))
        role = urllib.parse.unquote(m["role"])
        if role not in p["roles"]:
            return self.errors(400, "unknown role: %s" % role)
        rules = p["roles"][role] or {}
        try:
            body = self.json_body() or {}
        except ValueError:
            return self.errors(400, "failed to parse JSON input")
        fmt = body.get("format") or "pem"
        key_fmt = body.get("private_key_format") or "der"
        if fmt not in ("pem", "der", "pem_bundle"):
            return self.errors(400, 'unknown format "%s"' % fmt)
        if key_fmt not in ("der", "pkcs8"):
            return self.errors(400, 'unknown private_key_format "%s"' % key_fmt)
        cn = body.get("common_name", "")
        if not cn:
            return self.errors(400, "the common_name field is required")
        alt = [a.strip() for a in body.get("alt_names", "").split(",") if a.strip()]
        ips = [a.strip() for a in body.get("ip_sans", "").split(",") if a.strip()]
        refused = _role_refusal(rules, cn, alt, ips)
        if refused:
            return self.errors(400, refused)
        ttl = _parse_duration(body.get("ttl"), 30 * 86400)
        if rules.get("max_ttl"):
            ttl = min(ttl, int(rules["max_ttl"]))
        ca = p["ca"]
        if ca is None:
            return self.errors(400, "no default issuer currently configured")
        subject = "/CN=" + cn + "".join("/OU=" + unit for unit in rules.get("ou") or [])
        with self.server.lock:
            expired = self.server.state["settings"]["issue_expired"]
        try:
            if m["op"] == "issue" and expired:
                cert, key, serial = ca.make_cert(subject, [cn] + alt, True)
            elif m["op"] == "issue":
                cert, key, serial = ca.issue(subject, cn, alt, ips, ttl)
            else:
                if not body.get("csr"):
                    return self.errors(400, "the csr field is required")
                cert, serial = ca.sign_csr(body["csr"], cn, alt, ips, ttl)
                key = None
        except RuntimeError as e:
            return self.errors(400, str(e))
        with self.server.lock:
            p["certs"][serial] = cert
            p["issued"].append(serial)
        chain = ca.chain()
        if key is not None and key_fmt == "pkcs8":
            key = CA._openssl("pkey", "-in", "/dev/stdin", data=key.encode()).decode()
        cert = cert.strip()
        if fmt == "der":
            data = {"certificate": _der(cert), "issuing_ca": _der(chain[0]),
                    "ca_chain": [_der(c) for c in chain]}
        else:
            data = {"certificate": cert, "issuing_ca": chain[0], "ca_chain": chain}
        if fmt == "pem_bundle":
            data["certificate"] = "\n".join(([key.strip()] if key else []) + [cert, chain[0]])
        data.update({"serial_number": serial, "expiration": int(time.time()) + ttl})
        if key is not None:
            data["private_key"] = _der(key) if fmt == "der" else key.strip()
            data["private_key_type"] = "rsa"
        self.envelope(data=data)

    @route("POST", r"/v1/(?P<mount>[^/]+)/revoke")
    def pki_revoke(self, m):
        if not self.guard():
            return
        p = self.pki(m["mount"])
        if p is None:
            return self.no_route(self.clean(m.group(0)[len("/v1/"):]))
        try:
            body = self.json_body() or {}
        except ValueError:
            return self.errors(400, "failed to parse JSON input")
        serial = str(body.get("serial_number", "")).lower().replace("-", ":")
        now = int(time.time())
        with self.server.lock:
            known = serial in p["certs"]
            if known and serial not in p["revoked"]:
                p["revoked"].append(serial)
                p["revoked_at"][serial] = now
        if not known:
            return self.errors(400, "certificate with serial %s not found" % serial)
        self.envelope(data={"revocation_time": now,
                            "revocation_time_rfc3339": _rfc3339(now)})

    @route("GET", r"/v1/(?P<mount>[^/]+)/cert/(?P<serial>[^/]+)")
    def pki_cert(self, m):
        p = self.pki(m["mount"])
        if p is None:
            return self.kv_or_logical(m)
        serial = urllib.parse.unquote(m["serial"]).lower().replace("-", ":")
        if p["ca"] is None and serial in ("ca_chain", "ca"):
            return self.errors(404)
        if serial == "ca_chain":
            text = p.get("chain_override") or "\n".join(p["ca"].chain()) + "\n"
            return self.envelope(data={"certificate": text, "ca_chain": text,
                                       "revocation_time": 0})
        if serial == "ca":
            return self.envelope(data={"certificate": p["ca"].pem(), "revocation_time": 0})
        with self.server.lock:
            cert = p["certs"].get(serial)
            revoked = p["revoked_at"].get(serial, 0)
        if cert is None:
            return self.errors(404)
        self.envelope(data={"certificate": cert, "revocation_time": revoked,
                            "revocation_time_rfc3339": _rfc3339(revoked) if revoked else ""})

    @route("GET", r"/v1/(?P<mount>[^/]+)/ca/pem")
    def pki_ca_pem(self, m):
        p = self.pki(m["mount"])
        if p is None:
            return self.kv_or_logical(m)
        self.send_text(200, p["ca"].pem(), "application/pem-certificate-chain")

    @route("LIST", r"/v1/(?P<mount>[^/]+)/roles/?")
    def pki_roles(self, m):
        p = self.pki(m["mount"])
        if p is None:
            return self.kv_or_logical(m)
        if not self.guard():
            return
        if not p["roles"]:
            return self.errors(404)
        self.envelope(data={"keys": sorted(p["roles"])})

    # ---- kv v2 and the logical store ----

    def mount_kind(self, mount):
        """"kv", "pki", "logical" (a mount holding entries of the logical store, or one Vault
        always has), or None: no such mount."""
        with self.server.lock:
            st = self.server.state
            if mount in st["pki"]:
                return "pki"
            if mount in st["mounts"]:
                return st["mounts"][mount]["type"]
            if mount in ("sys", "auth") or any(p.split("/")[0] == mount for p in st["logical"]):
                return "logical"
        return None

    @route("*", r"/v1/(?P<rest>.*)")
    def kv_or_logical(self, m):
        if not self.guard():
            return
        rest = self.clean(m.group(0)[len("/v1/"):])
        parts = rest.split("/")
        kind = self.mount_kind(parts[0])
        if kind is None:
            return self.no_route(rest)
        method = self.command
        if method == "GET" and self.query.get("list", [""])[0] == "true":
            method = "LIST"
        if len(parts) >= 2 and parts[1] in ("data", "metadata") and kind == "kv":
            return self.kv(method, parts[0], parts[1], "/".join(parts[2:]))
        return self.logical(method, rest)

    def kv(self, method, mount, area, path):
        st = self.server.state
        if area == "metadata" and method == "LIST":
            with self.server.lock:
                keys = _children(st["kv"].get(mount, {}), path)
            if not keys:
                return self.errors(404)
            return self.envelope(data={"keys": keys})
        if area == "metadata" and method == "GET":
            with self.server.lock:
                entry = st["kv"].get(mount, {}).get(path)
                meta = _metadata(entry) if entry else None
            if meta is None:
                return self.errors(404)
            return self.envelope(data=meta)
        if area != "data" or not path:
            return self.errors(405, "unsupported operation")
        if method == "GET":
            version = self.query.get("version", ["0"])[0]
            with self.server.lock:
                entry = st["kv"].get(mount, {}).get(path)
                if entry is None:
                    found = None
                else:
                    n = int(version or 0) or entry["current"]
                    found = entry["versions"][n - 1] if 1 <= n <= len(entry["versions"]) else None
                    meta = _version_meta(found, n) if found else None
            if found is None:
                return self.errors(404)
            if found["deleted"] or found["destroyed"]:
                return self.send_json(404, {"errors": [], "data": {"data": None,
                                                                  "metadata": meta}})
            return self.envelope(data={"data": found["data"], "metadata": meta})
        if method in ("POST", "PUT", "PATCH"):
            try:
                body = self.json_body() or {}
            except ValueError:
                return self.errors(400, "failed to parse JSON input")
            if not isinstance(body.get("data"), dict):
                return self.errors(400, "no data provided")
            if method == "PATCH":
                ctype = self.headers.get("Content-Type", "").split(";")[0].strip()
                if ctype != "application/merge-patch+json":
                    return self.errors(415, "PATCH requires application/merge-patch+json")
            cas = (body.get("options") or {}).get("cas")
            self.wait_at_barrier(mount + "/data/" + path)
            with self.server.lock:
                store = st["kv"].setdefault(mount, {})
                _interpose(st, store, mount, path)
                entry = store.get(path)
                current = entry["current"] if entry else 0
                latest = entry["versions"][current - 1] if entry and current else None
                if method == "PATCH":
                    if latest is None or latest["deleted"] or latest["destroyed"]:
                        err = (404,)
                    else:
                        err = None
                        data = _merge_patch(latest["data"], body["data"])
                else:
                    err = None
                    data = body["data"]
                if err is None and cas is not None and int(cas) != current:
                    err = (400, "check-and-set parameter did not match the current version")
                if err is None:
                    if entry is None:
                        entry = store[path] = {"current": 0, "versions": []}
                    entry["versions"].append(_new_version(data))
                    entry["current"] = len(entry["versions"])
                    meta = _version_meta(entry["versions"][-1], entry["current"])
            if err is not None:
                return self.errors(*err)
            return self.envelope(data=meta)
        if method == "DELETE":
            with self.server.lock:
                _soft_delete(st, mount, path)
            return self.send_text(204, b"")
        return self.errors(405, "unsupported operation")

    def logical(self, method, path):
        st = self.server.state
        if method == "GET":
            with self.server.lock:
                data = st["logical"].get(path)
            if data is None:
                return self.errors(404)
            return self.envelope(data=data)
        if method == "LIST":
            with self.server.lock:
                stored = st["logical"].get(path)
                keys = _children({k: None for k in st["logical"]}, path)
            if isinstance(stored, dict) and "keys" in stored:
                # A listing seeded as it is, for answers the store could not produce.
                return self.envelope(data=stored)
            if not keys:
                return self.errors(404)
            return self.envelope(data={"keys": keys})
        if method in ("POST", "PUT", "PATCH", "DELETE"):
            # No engine here takes writes (a kv v2 path without "data/", for one).
            return self.no_route(path)
        return self.errors(405, "unsupported operation")

    # ---- control ----

    @route("POST", r"/_fake/vault/settings")
    def c_settings(self, m):
        update = self.json_body() or {}
        unknown = set(update) - set(_DEFAULT_SETTINGS)
        if unknown:
            return self.errors(400, "unknown settings: %s" % sorted(unknown))
        with self.server.lock:
            self.server.state["settings"].update(update)
            out = dict(self.server.state["settings"])
        self.send_json(200, out)

    @route("POST", r"/_fake/vault/approle")
    def c_approle(self, m):
        body = self.json_body() or {}
        with self.server.lock:
            key = (body.get("mount") or "approle", body["role_id"])
            self.server.state["approles"][key] = body["secret_id"]
        self.send_json(200, {})

    @route("POST", r"/_fake/vault/seed")
    def c_seed(self, m):
        body = self.json_body() or {}
        mount = body.get("mount") or "secret"
        with self.server.lock:
            self.server.state["mounts"].setdefault(mount, dict(_KV_MOUNT, seeded=True))
            store = self.server.state["kv"].setdefault(mount, {})
            for path, data in (body.get("secrets") or {}).items():
                entry = store.setdefault(self.clean(path), {"current": 0, "versions": []})
                entry["versions"].append(_new_version(data))
                entry["current"] = len(entry["versions"])
        self.send_json(200, {})

    @route("GET", r"/_fake/vault/kv/(?P<mount>[^/]+)/(?P<path>.+)")
    def c_kv(self, m):
        with self.server.lock:
            entry = self.server.state["kv"].get(m["mount"], {}).get(self.clean(m["path"]))
            out = json.loads(json.dumps(entry)) if entry else None
        if out is None:
            return self.errors(404)
        self.send_json(200, out)

    @route("GET", r"/_fake/vault/tokens")
    def c_tokens(self, m):
        with self.server.lock:
            out = {t: {"accessor": i["accessor"], "ttl": i["ttl"],
                       "creation_ttl": i["creation_ttl"],
                       "renewable": i["renewable"], "revoked": i["revoked"],
                       "expired": _expired(i), "renewals": list(i["renewals"])}
                   for t, i in self.server.state["tokens"].items()}
        self.send_json(200, out)

    @route("POST", r"/_fake/vault/expire_tokens")
    def c_expire(self, m):
        with self.server.lock:
            for info in self.server.state["tokens"].values():
                info["expire"] = min(info["expire"], time.time() - 1)
        self.send_json(200, {})

    @route("POST", r"/_fake/vault/pki")
    def c_pki(self, m):
        body = self.json_body() or {}
        mount = body["mount"]
        srv = self.server
        if body.get("remove"):
            with srv.lock:
                srv.state["pki"].pop(mount, None)
            return self.send_json(200, {})
        ca = srv.root_ca
        if body.get("intermediate"):
            ca = CA(srv.workdir, "Fake Vault Intermediate CA " + mount, parent=srv.root_ca)
        with srv.lock:
            srv.state["pki"][mount] = _new_pki(ca, body.get("roles"), body.get("chain"))
        self.send_json(200, {"ca_chain": ca.chain()})

    @route("POST", r"/_fake/vault/pki_cert")
    def c_pki_cert(self, m):
        body = self.json_body() or {}
        p = self.pki(body["mount"])
        if p is None:
            return self.errors(404, "no PKI mount %s" % body["mount"])
        cert, key, serial = p["ca"].make_cert(body["subject"], body.get("dns") or [],
                                              bool(body.get("expired")))
        with self.server.lock:
            p["certs"][serial] = cert
        self.send_json(200, {"serial_number": serial, "certificate": cert.strip(),
                             "private_key": key.strip()})

    @route("POST", r"/_fake/vault/clear")
    def c_clear(self, m):
        """Back to a fresh Vault: default settings, no tokens, empty stores (credentials kept)."""
        with self.server.lock:
            st = self.server.state
            st["settings"] = json.loads(json.dumps(_DEFAULT_SETTINGS))
            st["tokens"].clear()
            st["kv"].clear()
            st["logical"].clear()
            for path in [p for p, info in st["mounts"].items() if info.get("seeded")]:
                del st["mounts"][path]
            st["write_faults"] = []
            st["write_met"] = []
            st["lost_answers"] = []
            st["lost_met"] = []
            st["interpose"] = []
            st["barrier"] = None
            _clear_token_faults(st)
            for p in st["pki"].values():
                p["issued"].clear()
                p["revoked"].clear()
                p["revoked_at"].clear()
        self.send_json(200, {})

    @route("GET", r"/_fake/vault/pki_issued/(?P<mount>[^/]+)")
    def c_pki_issued(self, m):
        with self.server.lock:
            p = self.server.state["pki"].get(m["mount"])
            out = {"issued": list(p["issued"]), "revoked": list(p["revoked"])} if p else None
        if out is None:
            return self.errors(404)
        self.send_json(200, out)

    @route("POST", r"/_fake/vault/barrier")
    def c_barrier(self, m):
        body = self.json_body() or {}
        with self.server.lock:
            self.server.state["barrier"] = {"path": body["path"],
                                            "parties": int(body.get("parties", 2)),
                                            "timeout": float(body.get("timeout", 10)),
                                            "arrived": 0}
        self.send_json(200, {})

    @route("POST", r"/_fake/vault/interpose")
    def c_interpose(self, m):
        body = self.json_body() or {}
        with self.server.lock:
            self.server.state["interpose"].append({"path": self.clean(body["path"]),
                                                   "data": body.get("data") or {},
                                                   "count": int(body.get("count", 1))})
        self.send_json(200, {})

    @route("POST", r"/_fake/vault/write_faults")
    def c_write_faults(self, m):
        self._set_faults("write_faults")

    @route("GET", r"/_fake/vault/write_faults")
    def c_write_met(self, m):
        self._send_met("write_met")

    @route("POST", r"/_fake/vault/logical")
    def c_logical(self, m):
        body = self.json_body() or {}
        with self.server.lock:
            for path, data in body.items():
                self.server.state["logical"][self.clean(path)] = data
        self.send_json(200, {})

    # ---- token faults and counts: lookup-self failing, the tokens logins left alive ----

    def take_lookup_fault(self):
        """True when a lookup fault took this request (answered, or held until the client left)."""
        with self.server.lock:
            f = self.server.state["lookup_fault"]
            if f is None:
                return False
            if f["until"] is not None and time.time() >= f["until"]:
                self.server.state["lookup_fault"] = None
                return False
            if f["count"] is not None:
                if f["count"] <= 0:
                    self.server.state["lookup_fault"] = None
                    return False
                f["count"] -= 1
            self.server.state["lookup_faults_met"] += 1
            status, timeout = f["status"], f["timeout"]
        if timeout:
            self.hold_until_client_leaves()
            return True
        self.errors(status, "injected lookup failure %d" % status)
        return True

    def hold_until_client_leaves(self, limit=60):
        """No answer until the client closes the connection (its time-out); `limit` s at most."""
        self.close_connection = True
        deadline = time.time() + limit
        while time.time() < deadline and not self.server.stopping.is_set():
            ready, _, _ = select.select([self.connection], [], [], 0.05)
            if not ready:
                continue
            try:
                gone = not self.connection.recv(1, socket.MSG_PEEK)
            except OSError:
                gone = True
            if gone:
                self._replied = True  # nobody is left to answer
                return
        self.errors(504, "injected lookup time-out")

    @route("POST", r"/_fake/vault/lookup_faults")
    def c_lookup_faults(self, m):
        body = self.json_body() or {}
        fault = None
        if body:
            seconds = body.get("seconds")
            fault = {"status": int(body.get("status", 503)), "timeout": bool(body.get("timeout")),
                     "count": None if seconds is not None else int(body.get("count", 1)),
                     "until": None if seconds is None else time.time() + float(seconds)}
        with self.server.lock:
            self.server.state["lookup_fault"] = fault
        self.send_json(200, {})

    @route("GET", r"/_fake/vault/token_stats")
    def c_token_stats(self, m):
        with self.server.lock:
            tokens = self.server.state["tokens"].values()
            out = {"live": sum(1 for t in tokens if not t["revoked"] and not _expired(t)),
                   "issued": len(tokens), "revoked": sum(1 for t in tokens if t["revoked"]),
                   "lookup_faults_met": self.server.state["lookup_faults_met"]}
        self.send_json(200, out)


def _clear_token_faults(st):
    st["lookup_fault"] = None
    st["lookup_faults_met"] = 0


def _new_pki(ca, roles, chain):
    if isinstance(roles, dict):
        roles = {name: rules or None for name, rules in roles.items()}
    else:
        roles = {name: None for name in (roles or ["server"])}
    return {"ca": ca, "roles": roles, "certs": {}, "chain_override": chain, "issued": [],
            "revoked": [], "revoked_at": {}}


def _name_allowed(rules, name):
    for domain in rules.get("allowed_domains") or []:
        if name == domain and rules.get("allow_bare_domains"):
            return True
        if name.endswith("." + domain) and rules.get("allow_subdomains"):
            return True
    return False


def _role_refusal(rules, cn, alt, ips):
    """Vault's answer to names or addresses a role does not allow; None when it allows them."""
    if not rules:
        return None
    if not _name_allowed(rules, cn):
        return "common name %s not allowed by this role" % cn
    for name in alt:
        if not _name_allowed(rules, name):
            return "subject alternate name %s not allowed by this role" % name
    if ips and not rules.get("allow_ip_sans", True):
        return ("IP Subject Alternative Names are not allowed in this role, but was provided %s"
                % ips[0])
    return None


def _der(pem):
    """The base64 DER body of one PEM block, as Vault gives it for format "der"."""
    return "".join(l for l in pem.strip().splitlines() if not l.startswith("-----"))


def _interpose(st, store, mount, path):
    """Another writer's change stored just before a write (its creation, when the secret does
    not exist yet); the caller holds the lock."""
    for item in st["interpose"]:
        if item["count"] == 0 or item["path"] != mount + "/" + path:
            continue
        item["count"] -= 1
        entry = store.setdefault(path, {"current": 0, "versions": []})
        latest = entry["versions"][entry["current"] - 1]["data"] if entry["current"] else {}
        entry["versions"].append(_new_version(_merge_patch(latest, item["data"])))
        entry["current"] = len(entry["versions"])


def _soft_delete(st, mount, path):
    """Deletes the latest version of a kv secret as Vault does; the caller holds the lock."""
    entry = st["kv"].get(mount, {}).get(path)
    if entry and entry["current"]:
        latest = entry["versions"][entry["current"] - 1]
        if not latest["deleted"]:
            latest["deleted"] = _rfc3339(time.time())


def _expired(info):
    return time.time() >= info["expire"]


def _new_version(data):
    # "deleted" is False, or the deletion time (RFC 3339) once the version was soft-deleted.
    return {"data": data, "created_time": _rfc3339(time.time()), "deleted": False,
            "destroyed": False}


def _version_meta(version, n):
    return {"version": n, "created_time": version["created_time"],
            "deletion_time": version["deleted"] or "",
            "destroyed": version["destroyed"], "custom_metadata": None}


def _metadata(entry):
    return {"current_version": entry["current"], "oldest_version": 1,
            "versions": {str(i + 1): {"created_time": v["created_time"],
                                      "deletion_time": v["deleted"] or "",
                                      "destroyed": v["destroyed"]}
                         for i, v in enumerate(entry["versions"])}}


def _children(store, folder):
    """The keys directly below `folder` in a store keyed by path ("name", "name/")."""
    prefix = folder + "/" if folder else ""
    keys = set()
    for path in store:
        if not path.startswith(prefix) or path == folder:
            continue
        rest = path[len(prefix):]
        head, sep, _ = rest.partition("/")
        keys.add(head + "/" if sep else head)
    return sorted(keys)


def _remove_stale_workdirs():
    """Removes the CA folders of fakes that ended without cleaning up (killed, or stdin closed)."""
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        parts = name.split("-")
        if len(parts) < 4 or parts[:2] != ["fake", "vault"] or not parts[2].isdigit():
            continue
        try:
            os.kill(int(parts[2]), 0)
        except ProcessLookupError:
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
        except OSError:
            pass


def _setup(server):
    _remove_stale_workdirs()
    server.workdir = tempfile.mkdtemp(prefix="fake-vault-%d-" % os.getpid())
    server.root_ca = CA(server.workdir, "Fake Vault Root CA")
    opts = server.options
    server.policy = vault_policy.load(opts.policy) if opts.policy else None
    mounts = {path: dict(_KV_MOUNT) for path in opts.kv_mounts.split(",") if path}
    server.state.update({"settings": json.loads(json.dumps(_DEFAULT_SETTINGS)), "approles": {},
                         "roles": {}, "auth_mounts": set(), "mounts": mounts, "policies": {},
                         "policy_texts": {},
                         "tokens": {}, "kv": {}, "logical": {},
                         "write_faults": [], "write_met": [], "lost_answers": [], "lost_met": [],
                         "interpose": [], "barrier": None,
                         "pki": {"pki": _new_pki(server.root_ca, None, None)}})
    _clear_token_faults(server.state)
    server.barrier_cv = threading.Condition(server.lock)
    def stop(signum, frame):
        shutil.rmtree(server.workdir, ignore_errors=True)
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)


def _options(parser):
    parser.add_argument("--kv-mounts", metavar="A,B", default="secret",
                        help="the key/value version 2 mounts that exist from the start (default: "
                             "secret, as on a development Vault); any other must be enabled "
                             "through sys/mounts or filled by the seed control route first")
    parser.add_argument("--policy", metavar="FILE",
                        help="an ACL policy (HCL) that binds the tokens of the credentials set "
                             "with /_fake/vault/approle (without it they are refused nothing)")
    parser.add_argument("--root-token", metavar="TOKEN",
                        help="a root token: allowed everything, the set-up APIs included (sys/"
                             "mounts, sys/policies/acl, sys/auth, AppRole roles, PKI root and "
                             "roles), which no other token without a policy granting them is")


if __name__ == "__main__":
    httpfake.serve(Vault, setup=_setup, add_options=_options,
                   description="A fake Vault (HTTP API v1) on 127.0.0.1 for tests and the demo.")
