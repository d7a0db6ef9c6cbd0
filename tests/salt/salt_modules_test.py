"""
The Salt modules of contrib/salt, loaded from their files the way Salt's loader does (a module
object with the master configuration as ``__opts__``), run against the real varnhold-server on
the bundled examples and the real varnhold client.

Environment: VH_CLIENT_BIN, VH_SERVER_BIN, VH_SOURCE_DIR.
"""

import importlib.machinery
import io
import logging
import os
import socket
import subprocess
import sys
import tempfile
import time
import types
import unittest

CLIENT = os.environ["VH_CLIENT_BIN"]
SERVER = os.environ["VH_SERVER_BIN"]
SOURCE = os.environ["VH_SOURCE_DIR"]
sys.dont_write_bytecode = True  # loading the modules leaves no cache in the source tree

# Secrets of the example records: none may reach a log line or an exception text.
SECRETS = [
    "Vq7#hN2!xT9rLm4@Pz8w",  # web01's root password (also the roster's passwd)
    "mon-4f9e2c71b0d8a356",
    "v5551NXSxziibTj80f+PlXcPBzkQeTmTRQpFb7su",  # a line of web01's private key
    "RH-7Q2K-9XLM-4TPA-88JD",  # a licence key
]

# The keys a salt-ssh roster entry may carry.
SALT_SSH_KEYS = {
    "host", "user", "passwd", "port", "sudo", "sudo_user", "tty", "priv", "priv_passwd",
    "timeout", "minion_opts", "thin_dir", "cmd_umask", "ssh_pre_flight", "ssh_pre_flight_args",
    "set_path", "ssh_options",
}

# Minion IDs that a shell would take for commands, or the client for an option.
HOSTILE_IDS = [
    "web01; touch {marker}",
    "$(touch {marker})",
    "`touch {marker}`",
    "web01 && touch {marker}",
    "web01\ntouch {marker}",
    "-v",
    "--data-service=roster",
]


def load_salt_module(kind, opts):
    """Loads contrib/salt/<kind>/varnhold.py as Salt's loader would."""
    path = os.path.join(SOURCE, "contrib", "salt", kind, "varnhold.py")
    loader = importlib.machinery.SourceFileLoader("salt.loaded.ext.{}.varnhold".format(kind), path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    module.__opts__ = opts
    assert module.__virtual__() == "varnhold"
    return module


class CapturedLog:
    """Everything a module logs, at every level, while the block runs."""

    def __init__(self, module):
        self.logger = module.log
        self.stream = io.StringIO()
        self.handler = logging.StreamHandler(self.stream)

    def __enter__(self):
        self.logger.addHandler(self.handler)
        self.logger.setLevel(logging.DEBUG)
        return self.stream

    def __exit__(self, *exc):
        self.logger.removeHandler(self.handler)


class ServerCase(unittest.TestCase):
    """Runs varnhold-server on examples/server.toml with a private socket for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.sock = os.path.join(cls.tmp.name, "server.sock")
        cls.server_log = open(os.path.join(cls.tmp.name, "server.log"), "w+b")
        cls.server = subprocess.Popen(
            [SERVER, "-c", os.path.join(SOURCE, "examples", "server.toml"), "-s", cls.sock],
            stdout=cls.server_log, stderr=cls.server_log,
        )
        deadline = time.monotonic() + 10
        while not os.path.exists(cls.sock):
            if cls.server.poll() is not None or time.monotonic() > deadline:
                cls.server_log.seek(0)
                log_text = cls.server_log.read().decode(errors="replace")
                cls.tearDownClass()
                raise RuntimeError("varnhold-server did not start:\n" + log_text)
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(10)
        cls.server_log.close()
        cls.tmp.cleanup()

    def settings(self, **extra):
        return dict({"binary": CLIENT, "socket": self.sock, "timeout": 5}, **extra)

    def assert_fails(self, call, *texts):
        """``call`` raises the module's error, whose text holds every one of ``texts``."""
        with self.assertRaises(RuntimeError) as caught:
            call()
        self.assertEqual(type(caught.exception).__name__, "VarnholdError")
        message = str(caught.exception)
        for text in texts:
            self.assertIn(text, message)
        for secret in SECRETS:
            self.assertNotIn(secret, message)
        return message


def silent_socket(path):
    """A Unix socket that takes connections and never answers: a server that hangs."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    sock.listen(8)
    return sock


class PillarTest(ServerCase):
    def setUp(self):
        self.mod = load_salt_module("pillar", {"extension_modules": "/unused"})

    def test_known_minion(self):
        for extra, path in [
            ({}, []),
            ({"nesting_key": "varnhold"}, ["varnhold"]),
        ]:
            with self.subTest(extra=extra), CapturedLog(self.mod) as logged:
                got = self.mod.ext_pillar("web01", {}, **self.settings(**extra))
                for key in path:
                    self.assertEqual(list(got), [key])
                    got = got[key]
                self.assertEqual(got["ID"], "web01")
                self.assertEqual(got["netbox"]["name"], "web01.fra1.example.net")
                self.assertEqual(got["vault"]["root_password"], SECRETS[0])
                for secret in SECRETS:
                    self.assertNotIn(secret, logged.getvalue())

    def test_unknown_minion_raises_with_the_servers_error(self):
        with CapturedLog(self.mod) as logged:
            message = self.assert_fails(
                lambda: self.mod.ext_pillar("nosuch", {}, **self.settings()),
                "'nosuch'", "unable to find minion",
            )
        self.assertIn(message, logged.getvalue())

    def test_hostile_minion_id_is_one_argument(self):
        marker = os.path.join(self.tmp.name, "pwned")
        for minion_id in HOSTILE_IDS:
            minion_id = minion_id.format(marker=marker)
            with self.subTest(minion_id=minion_id):
                self.assert_fails(
                    lambda: self.mod.ext_pillar(minion_id, {}, **self.settings()),
                    repr(minion_id), "unable to find minion",
                )
                self.assertFalse(os.path.exists(marker))

    def test_server_down_or_silent(self):
        down = os.path.join(self.tmp.name, "down.sock")
        self.assert_fails(
            lambda: self.mod.ext_pillar("web01", {}, **self.settings(socket=down)),
            "failed (exit status 2) for minion 'web01': dial unix " + down,
        )
        silent_path = os.path.join(self.tmp.name, "silent.sock")
        with silent_socket(silent_path):
            # The client's own "timed out" (not the module's "gave no answer") shows that the
            # client kept to the time-out it was given, however long a busy machine took.
            message = self.assert_fails(
                lambda: self.mod.ext_pillar("web01", {}, **self.settings(socket=silent_path, timeout=1)),
                "exit status 2", "timed out",
            )
            self.assertNotIn("gave no answer", message)
            self.assertNotRegex(message, r"\d\d:\d\d:\d\d")  # the client's time stamp is dropped

    def test_client_that_hangs_is_stopped(self):
        hung = os.path.join(self.tmp.name, "hung-client")
        pid_file = os.path.join(self.tmp.name, "hung-client.pid")
        with open(hung, "w") as f:
            f.write("#!/bin/sh\necho $$ >'{}'\nexec sleep 600\n".format(pid_file))
        os.chmod(hung, 0o700)
        self.assert_fails(
            lambda: self.mod.ext_pillar("web01", {}, **self.settings(binary=hung, timeout=1)),
            "gave no answer for minion 'web01' within 3 seconds",
        )
        with open(pid_file) as f:
            pid = int(f.read())
        with self.assertRaises(ProcessLookupError):  # killed and reaped, not left behind
            os.kill(pid, 0)

    def test_bad_settings(self):
        missing = os.path.join(self.tmp.name, "no-such-client")
        for extra, text in [
            ({"sock": "/x"}, "unknown varnhold setting(s): sock"),
            ({"timeout": 0}, "'timeout' must be"),
            ({"timeout": "5"}, "'timeout' must be"),
            ({"timeout": True}, "'timeout' must be"),
            ({"socket": ""}, "'socket' must be"),
            ({"binary": None}, "'binary' must be"),
            ({"binary": missing}, "cannot run the Varnhold client '{}'".format(missing)),
        ]:
            with self.subTest(extra=extra):
                self.assert_fails(lambda: self.mod.ext_pillar("web01", {}, **self.settings(**extra)), text)
        self.assert_fails(lambda: self.mod.ext_pillar("web01", {}, "/x"), "must be a mapping")


class RosterTest(ServerCase):
    def roster(self, **settings):
        return load_salt_module("roster", {"varnhold": self.settings(**settings)})

    def test_targeting(self):
        mod = self.roster()
        for tgt, tgt_type, ids in [
            ("web*", "glob", ["web01", "web02"]),
            ("*", "glob", ["db01", "web01", "web02"]),
            ("nosuch*", "glob", []),
            ("^(web|db)01", "pcre", ["db01", "web01"]),
            ("(web|db)01", "pcre", ["db01", "web01"]),
            ("eb0", "pcre", []),  # Salt's -E matches from the start of the ID
            ("web01|b01", "pcre", ["web01"]),  # ... for every alternative
            ("web0[12]$", "pcre", ["web01", "web02"]),
            ("web01,db01,nosuch", "list", ["db01", "web01"]),
            (["web02", " db01 ", "web02"], "list", ["db01", "web02"]),
            ("", "list", []),
        ]:
            with self.subTest(tgt=tgt, tgt_type=tgt_type), CapturedLog(mod) as logged:
                got = mod.targets(tgt, tgt_type)
                self.assertEqual(sorted(got), ids)
                for secret in SECRETS:
                    self.assertNotIn(secret, logged.getvalue())

    def test_entries_as_salt_ssh_reads_them(self):
        got = self.roster().targets("*")
        for minion_id, entry in got.items():
            self.assertLessEqual(set(entry), SALT_SSH_KEYS, minion_id)
            self.assertTrue(entry["host"], minion_id)
        web01, db01 = got["web01"], got["db01"]
        self.assertEqual(web01["user"], "salt")
        self.assertEqual(web01["passwd"], SECRETS[0])
        self.assertIs(web01["sudo"], True)
        self.assertEqual(web01["timeout"], 30)
        self.assertEqual(web01["thin_dir"], "/var/tmp/salt-thin")
        self.assertEqual(web01["ssh_options"], ["StrictHostKeyChecking=yes", "ConnectTimeout=10"])
        self.assertEqual(web01["minion_opts"], {"log_level": "warning"})
        self.assertNotIn("port", web01)
        self.assertEqual(db01["port"], 2222)
        self.assertNotIn("sudo", db01)  # the override unsets the sudo default

    def test_failures(self):
        mod = self.roster()
        marker = os.path.join(self.tmp.name, "pwned")
        self.assertEqual(mod.targets("web*; touch {}".format(marker)), {})
        self.assertEqual(mod.targets(["$(touch {})".format(marker), "-v"], "list"), {})
        self.assertFalse(os.path.exists(marker))

        self.assert_fails(lambda: mod.targets("G@os:Debian", "compound"), "not 'compound'")
        self.assert_fails(lambda: mod.targets("  "), "failed (exit status 1) for glob search '  ': "
                          "the required argument `minion_pattern` was not provided")
        self.assert_fails(lambda: mod.targets("(unclosed", "pcre"),
                          "the Varnhold server reported for regex search '^(?:(unclosed)'")
        down = os.path.join(self.tmp.name, "down.sock")
        self.assert_fails(lambda: self.roster(socket=down).targets("web*"),
                          "failed (exit status 2) for glob search 'web*': dial unix " + down)
        self.assert_fails(lambda: self.roster(port=1).targets("web*"), "unknown varnhold setting(s): port")

    def test_default_settings(self):
        # No varnhold mapping in the master configuration: the client is found on the PATH and
        # asked at the default socket.
        bin_dir = os.path.join(self.tmp.name, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        os.symlink(CLIENT, os.path.join(bin_dir, "varnhold"))
        old_path = os.environ["PATH"]
        os.environ["PATH"] = bin_dir + os.pathsep + old_path
        try:
            mod = load_salt_module("roster", {})
            self.assert_fails(lambda: mod.targets("web*"), "dial unix /run/varnhold/server.sock")
        finally:
            os.environ["PATH"] = old_path


if __name__ == "__main__":
    logging.getLogger().addHandler(logging.NullHandler())  # the modules' error lines stay quiet
    unittest.main(verbosity=2)
