"""The fake Vault's policy rules: which pattern decides, and what it grants."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vault_policy  # noqa: E402

RULES = vault_policy.parse('''
# the shapes a policy of this system uses
path "kv/data/minion/*" { capabilities = ["read", "create"] }
path "kv/data/minion/prod/locked" { capabilities = ["deny"] }   // exact beats the glob
path "kv/data/+/shared" { capabilities = ["update"] }
path "kv/data/+/+" { capabilities = ["list"] }
path "kv/metadata/*" { capabilities = ["list"] }
path "pki_prod/sign/+" { capabilities = ["update"] }
/* a "+" inside a segment is literal */
path "pki_+/issue/server" { capabilities = ["update"] }
''')


class Matching(unittest.TestCase):
    def test_table(self):
        cases = [
            ("kv/data/minion/prod/web01", {"read", "create"}),
            ("kv/data/minion/prod/locked", {"deny"}),
            ("kv/data/minion", set()),               # the glob needs its trailing slash
            ("kv/data/minionx/a", {"list"}),       # not the glob's prefix: "+/+" decides
            # first wildcard later wins: the glob at 14 beats "+" at 8
            ("kv/data/minion/shared", {"read", "create"}),
            # same first wildcard: fewer "+" wins
            ("kv/data/x/shared", {"update"}),
            ("kv/data/x/y", {"list"}),
            ("kv/data/x/y/z", set()),                # "+" is one segment, never two
            ("kv/data//y", set()),                   # nor none
            ("kv/metadata/", {"list"}),              # "*" takes the empty rest
            ("pki_prod/sign/web", {"update"}),
            ("pki_dev/sign/web", set()),
            ("pki_prod/issue/server", set()),
            ("pki_+/issue/server", {"update"}),
        ]
        for path, want in cases:
            self.assertEqual(vault_policy.allowed_capabilities(RULES, path), want, path)

    def test_refused_shapes(self):
        for text in ['path "a/*/b" { capabilities = ["read"] }',
                     'path "a" { capabilities = ["write"] }',
                     'path "a" { policy = "read" }',
                     'path "a" { capabilities = ["read"]']:
            with self.assertRaises(vault_policy.PolicyError, msg=text):
                vault_policy.parse(text)

    def test_shipped_policy_parses(self):
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "..", "packaging", "vault-policy.hcl")) as f:
            rules = vault_policy.parse(f.read())
        self.assertNotIn("deny", set().union(*rules.values()))
        self.assertFalse(any(p in ("*", "+/*") for p in rules), "a policy granting everything")


if __name__ == "__main__":
    unittest.main()
