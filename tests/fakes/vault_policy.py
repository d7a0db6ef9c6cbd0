"""Vault ACL policies for the fake Vault: parse a policy file (HCL) and check requests against it.

Only what a policy for this system needs is read:

    # comment (also // and /* */)
    path "salt/data/minion/*" {
      capabilities = ["create", "read", "update", "patch"]
    }

Rules, as Vault applies them:
  - deny by default; the most specific matching pattern alone decides, and "deny" in it refuses;
  - `*` only at the end of a pattern, matching any rest (slashes included, the empty rest too);
    a segment that is just `+` matches exactly one path segment, anywhere (a `+` among other
    characters, as in `pki_+`, is taken literally);
  - of several matching patterns, the one whose first `+` or `*` stands later wins; then one not
    ending in `*`; then the one with fewer `+`; then the longer;
  - GET is read, LIST (or GET ?list=true) is list on the path with a trailing slash (an exact
    pattern without the slash is tried first), PATCH is
    patch, DELETE is delete; POST and PUT are create where the path holds nothing yet and update
    where it does (only the key/value data paths check; elsewhere, as on a PKI's issue and sign
    paths, they are update);
  - a token's own auth/token/lookup-self, renew-self and revoke-self are always allowed (Vault's
    default policy), and logins, sys/init and sys/seal-status need no token at all.

The fake Vault loads a policy with `--policy FILE` (it binds the tokens of the credentials set
with its control route; without the option they are refused nothing), keeps the policies written
through its API (`sys/policies/acl/NAME`, binding the tokens of the AppRoles that name them), and
calls `refusal` with a token's rules where it checks the token.
"""

import re
import urllib.parse

CAPABILITIES = ("create", "read", "update", "patch", "delete", "list", "sudo", "deny")
DENIED = "1 error occurred:\n\t* permission denied\n\n"
_SELF_PATHS = ("auth/token/lookup-self", "auth/token/renew-self", "auth/token/revoke-self")

_TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<comment>\#[^\n]*|//[^\n]*|/\*.*?\*/)
  | (?P<string>"(?:[^"\\\n]|\\.)*")
  | (?P<word>[A-Za-z_][A-Za-z0-9_-]*)
  | (?P<punct>[{}\[\]=,])
""", re.VERBOSE | re.DOTALL)


class PolicyError(ValueError):
    pass


def _tokens(text):
    pos = 0
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if m is None:
            line = text.count("\n", 0, pos) + 1
            raise PolicyError("line %d: unexpected %r" % (line, text[pos:pos + 10]))
        pos = m.end()
        kind = m.lastgroup
        if kind == "string":
            yield "string", m.group()[1:-1].replace('\\"', '"').replace("\\\\", "\\")
        elif kind in ("word", "punct"):
            yield kind, m.group()


def parse(text):
    """{pattern: set of capabilities}; raises PolicyError on anything it does not understand."""
    toks = list(_tokens(text))
    rules = {}
    i = 0

    def peek():
        return toks[i] if i < len(toks) else (None, None)

    def expect(kind, value=None):
        nonlocal i
        if i >= len(toks) or toks[i][0] != kind or (value is not None and toks[i][1] != value):
            got = toks[i][1] if i < len(toks) else "end of file"
            raise PolicyError("expected %s, got %r" % (value or kind, got))
        i += 1
        return toks[i - 1][1]

    while i < len(toks):
        expect("word", "path")
        pattern = expect("string")
        if "*" in pattern[:-1]:
            raise PolicyError("%r: '*' may only end a pattern" % pattern)
        expect("punct", "{")
        caps = set()
        while peek() != ("punct", "}"):
            expect("word", "capabilities")
            expect("punct", "=")
            expect("punct", "[")
            while peek() != ("punct", "]"):
                cap = expect("string")
                if cap not in CAPABILITIES:
                    raise PolicyError("%r: unknown capability %r" % (pattern, cap))
                caps.add(cap)
                if peek() == ("punct", ","):
                    i += 1
            expect("punct", "]")
        expect("punct", "}")
        rules.setdefault(pattern, set()).update(caps)
    return rules


def _matches(pattern, path):
    prefix = pattern.endswith("*")
    want = (pattern[:-1] if prefix else pattern).split("/")
    have = path.split("/")
    if len(have) < len(want) or (not prefix and len(have) != len(want)):
        return False
    for k, w in enumerate(want):
        last = k == len(want) - 1
        if w == "+":
            if not have[k]:
                return False
        elif prefix and last:
            # The rest of the path, slashes included, must start with the pattern's last part.
            return "/".join(have[k:]).startswith(w)
        elif w != have[k]:
            return False
    return True


def _specificity(pattern):
    wild = [k for k, c in enumerate(pattern) if c in "+*"]
    first = wild[0] if wild else len(pattern)
    return (first, not pattern.endswith("*"), -pattern.count("+"), len(pattern))


def allowed_capabilities(rules, path):
    """The capabilities the most specific matching pattern gives `path` (empty: none matches)."""
    found = [p for p in rules if _matches(p, path)]
    if not found:
        return set()
    return rules[max(found, key=_specificity)]


def load(path):
    """The rules of the policy file at `path`."""
    with open(path) as f:
        return parse(f.read())


def merged(policies):
    """One rule set from several policies, as Vault combines a token's policies: the
    capabilities of a pattern named in several of them add up."""
    rules = {}
    for policy in policies:
        for pattern, caps in policy.items():
            rules.setdefault(pattern, set()).update(caps)
    return rules


def _write_capability(state, path):
    """create or update: only key/value data paths tell the two apart, by what they hold."""
    parts = path.split("/")
    if len(parts) >= 3 and parts[1] == "data" and parts[0] in state["kv"]:
        return "update" if "/".join(parts[2:]) in state["kv"][parts[0]] else "create"
    if len(parts) >= 3 and parts[1] == "data":
        return "create"
    return "update"


def refusal(handler, rules):
    """None when `rules` (None: no policy binds the token) let the request through; else the 403
    error texts."""
    if rules is None:
        return None
    raw = urllib.parse.unquote(handler.path_only[len("/v1/"):])
    path = "/".join(p for p in raw.split("/") if p)
    if path in _SELF_PATHS:
        return None
    method = handler.command
    if method == "GET" and handler.query.get("list", [""])[0] == "true":
        method = "LIST"
    if method == "LIST":
        path = path if path.endswith("/") else path + "/"
        need = "list"
    elif method in ("POST", "PUT"):
        with handler.server.lock:
            need = _write_capability(handler.server.state, path)
    else:
        need = {"GET": "read", "HEAD": "read", "PATCH": "patch", "DELETE": "delete"}.get(method)
    caps = allowed_capabilities(rules, path)
    bare = path.rstrip("/")
    if need == "list" and bare in rules and "+" not in bare:
        # A list is checked against an exact pattern without the trailing slash first.
        caps = rules[bare]
    if need is None or "deny" in caps or need not in caps:
        return [DENIED]
    return None
