"""The set-up APIs of the fake Vault and NetBox refuse what the real services refuse: set-up
calls without an administrator's token, a mount or auth path taken twice, a policy that does not
parse, a token held to the policy its AppRole names, a request to a mount never enabled; custom
fields written with a read token, a taken name, 3.x's content_types. (The guide's test runs
their successful paths.)"""

import json
import os
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


class Fake:
    """A fake run as a child; it ends when its standard input closes."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, script)] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("%s did not start: %r" % (script, line))
        self.base = "http://127.0.0.1:%d" % int(line.split()[1])

    def call(self, method, path, body=None, headers=None):
        """(status, decoded JSON body or None)."""
        data = body.encode() if isinstance(body, str) else (
            None if body is None else json.dumps(body).encode())
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers=dict({"Content-Type": "application/json"},
                                                  **(headers or {})))
        try:
            with urllib.request.urlopen(req, timeout=30) as answer:
                status, text = answer.status, answer.read()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read()
        return status, json.loads(text) if text else None

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class VaultSetup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vault = Fake("fake_vault.py", "--root-token", "root")

    @classmethod
    def tearDownClass(cls):
        cls.vault.close()

    def v(self, method, path, body=None, token="root"):
        return self.vault.call(method, "/v1/" + path, body,
                               {"X-Vault-Token": token} if token else {})

    def test_refusals(self):
        self.assertEqual(self.v("POST", "sys/policies/acl/reader",
                                {"policy": 'path "kv/data/*" { capabilities = ["read"] }'})[0], 204)
        self.assertEqual(self.v("POST", "sys/auth/approle", {"type": "approle"})[0], 204)
        self.assertEqual(self.v("POST", "auth/approle/role/app",
                                {"token_policies": "reader", "token_ttl": "1h"})[0], 204)
        role_id = self.v("GET", "auth/approle/role/app/role-id")[1]["data"]["role_id"]
        secret_id = self.v("POST", "auth/approle/role/app/secret-id")[1]["data"]["secret_id"]
        login = self.v("POST", "auth/approle/login", {"role_id": role_id, "secret_id": secret_id},
                       token=None)[1]
        app = login["auth"]["client_token"]
        self.assertEqual(self.v("POST", "sys/mounts/kv", {"type": "kv",
                                                          "options": {"version": "2"}})[0], 204)
        self.assertEqual(self.v("POST", "kv/data/a", {"data": {"x": "1"}})[0], 200)
        cases = [
            # (what, answer, status, error text in the answer)
            ("set-up without a token", self.v("POST", "sys/mounts/x", {"type": "kv"}, None),
             403, "permission denied"),
            ("set-up with an AppRole token", self.v("POST", "sys/mounts/x", {"type": "kv"}, app),
             403, "permission denied"),
            ("a role's secret-id with an AppRole token",
             self.v("POST", "auth/approle/role/app/secret-id", token=app), 403, "permission denied"),
            ("mount taken", self.v("POST", "sys/mounts/kv", {"type": "kv",
                                                             "options": {"version": "2"}}),
             400, "path is already in use at kv/"),
            ("auth path taken", self.v("POST", "sys/auth/approle", {"type": "approle"}),
             400, "path is already in use at approle/"),
            ("policy that does not parse", self.v("PUT", "sys/policies/acl/bad",
                                                  {"policy": 'path "a" { capabilities = ['}),
             400, "failed to parse policy"),
            ("role of an auth path not enabled", self.v("POST", "auth/other/role/x", {}),
             404, "no handler for route"),
            ("issue before a root CA", (self.v("POST", "sys/mounts/pki_x", {"type": "pki"}),
                                        self.v("POST", "pki_x/roles/server",
                                               {"allowed_domains": "example.org",
                                                "allow_subdomains": True}),
                                        self.v("POST", "pki_x/issue/server",
                                               {"common_name": "a.example.org"}))[2],
             400, "no default issuer"),
            ("write outside the AppRole's policy", self.v("POST", "kv/data/a",
                                                          {"data": {"x": "2"}}, app),
             403, "permission denied"),
            # No key/value mount comes into being by its first write.
            ("read of a mount not enabled", self.v("GET", "kv_none/data/a"),
             404, 'no handler for route \\"kv_none/data/a\\"'),
            ("list of a mount not enabled", self.v("LIST", "kv_none/metadata/"),
             404, 'no handler for route \\"kv_none/metadata\\"'),
            ("write to a mount not enabled",
             self.v("POST", "kv_none/data/a", {"data": {"x": "1"}}),
             404, 'no handler for route \\"kv_none/data/a\\"'),
            ("read after that write", self.v("GET", "kv_none/data/a"),
             404, "no handler for route"),
        ]
        for what, (status, body), want_status, want_text in cases:
            with self.subTest(what):
                self.assertEqual(status, want_status, body)
                self.assertIn(want_text, json.dumps(body))
        # Within its policy the AppRole's token is served.
        status, body = self.v("GET", "kv/data/a", token=app)
        self.assertEqual((status, body["data"]["data"]), (200, {"x": "1"}))


class NetBoxCustomFields(unittest.TestCase):
    ADMIN, READER = "a" * 40, "b" * 40

    def test_refusals(self):
        netbox = Fake("fake_netbox.py", "--admin-token", self.ADMIN)
        try:
            netbox.call("POST", "/_fake/seed", {"token": self.READER})
            field = {"name": "salt_master", "type": "text", "object_types": ["dcim.device"]}

            def add(body, token):
                return netbox.call("POST", "/api/extras/custom-fields/", body,
                                   {"Authorization": "Token " + token} if token else {})

            self.assertEqual(add(field, self.ADMIN)[0], 201)
            old_form = {"name": "gw", "type": "text", "content_types": ["ipam.prefix"]}
            cases = [
                ("no token", add(field, None), 403, "Authentication credentials were not provided"),
                ("the read token", add(field, self.READER), 403, "You do not have permission"),
                ("an unknown token", add(field, "c" * 40), 403, "Invalid token"),
                ("a taken name", add(field, self.ADMIN), 400, "already exists"),
                ("3.x's content_types", add(old_form, self.ADMIN), 400, "object_types"),
                ("an unknown type", add(dict(field, name="x", type="texte"), self.ADMIN), 400,
                 "is not a valid choice"),
            ]
            for what, (status, body), want_status, want_text in cases:
                with self.subTest(what):
                    self.assertEqual(status, want_status, body)
                    self.assertIn(want_text, json.dumps(body))
            # Only the first one was made; the read token lists it.
            status, listing = netbox.call("GET", "/api/extras/custom-fields/",
                                          headers={"Authorization": "Token " + self.READER})
            self.assertEqual((status, [f["name"] for f in listing["results"]]),
                             (200, ["salt_master"]))
        finally:
            netbox.close()


if __name__ == "__main__":
    unittest.main()
