"""Runs the "Try it on this machine" section of docs/deploying.md as it stands: its shell blocks,
top to bottom, against the stand-ins of Vault and NetBox and the built server and client. The
commands come from the document itself, so the document and this test cannot drift apart.

    deploying_guide_test.py SOURCE_DIR BUILD_DIR
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

SECTION = "## 8. Try it on this machine"


def guide_script(source_dir):
    """The section's ```sh blocks, joined in order."""
    with open(os.path.join(source_dir, "docs", "deploying.md")) as f:
        text = f.read()
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    section = text[start:end if end >= 0 else len(text)]
    blocks = re.findall(r"^```sh\n(.*?)^```$", section, re.M | re.S)
    if len(blocks) < 5:
        raise AssertionError("the section has %d shell blocks" % len(blocks))
    return "\n".join(blocks)


def records(out):
    """The JSON documents the client printed, in order."""
    decoder, pos, found = json.JSONDecoder(), 0, []
    while True:
        pos = out.find("{", pos)
        if pos < 0:
            return found
        try:
            value, end = decoder.raw_decode(out, pos)
        except ValueError:
            pos += 1
            continue
        found.append(value)
        pos = end


class TryItOnThisMachine(unittest.TestCase):
    source_dir = build_dir = None

    def test_the_section_runs_and_serves_both_minions(self):
        # A failing step ends the script; what it started in the background ends with it.
        script = ("set -euo pipefail\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n" +
                  guide_script(self.source_dir))
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, SRC=self.source_dir, BUILD=self.build_dir, TMPDIR=home)
            # A session of its own: whatever the script leaves running is ended with it.
            proc = subprocess.Popen(["bash", "-c", script], cwd=self.source_dir, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    start_new_session=True)
            try:
                out, err = proc.communicate(timeout=180)
            finally:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            logs = ""
            for root, _, files in os.walk(home):
                for name in files:
                    if name.endswith(".log"):
                        with open(os.path.join(root, name), errors="replace") as f:
                            logs += "--- %s\n%s" % (name, f.read())
        detail = "stdout:\n%s\nstderr:\n%s\n%s" % (out, err, logs)
        self.assertEqual(proc.returncode, 0, detail)
        self.assertIn("configuration OK", out, detail)
        found = records(out)
        self.assertEqual(len(found), 3, detail)  # two records, one roster
        web, db, roster = found
        for minion, realm in ((web, "prod"), (db, "default")):
            # The minion was made whole at its first lookup: a certificate of its realm's PKI
            # mount (the shipped policy allows the fallback realm's too) and its passwords.
            text = json.dumps(minion)
            self.assertIn("BEGIN CERTIFICATE", text, detail)
            self.assertIn("OU=%s" % realm, _subjects(minion), detail)
        self.assertEqual(sorted(roster), ["db01.example.org", "web01.prod.example.org"], detail)
        self.assertNotIn("403", logs, detail)


def _subjects(record):
    """The subjects of the certificates in a record, read with openssl."""
    pems = re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----",
                      json.dumps(record).replace("\\n", "\n"), re.S)
    subjects = []
    for pem in pems:
        res = subprocess.run(["openssl", "x509", "-noout", "-subject", "-nameopt", "compat"],
                             input=pem, capture_output=True, text=True)
        subjects.append(res.stdout)
    return "".join(subjects)


if __name__ == "__main__":
    TryItOnThisMachine.source_dir, TryItOnThisMachine.build_dir = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1])
