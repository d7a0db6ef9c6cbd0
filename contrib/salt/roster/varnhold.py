"""
salt-ssh roster from the Varnhold inventory server.

Runs the ``varnhold`` client's roster search for the target and returns the entries the server
builds (``host``, ``user``, ``passwd``, ``port``, ``sudo``, ``tty``, ``priv``, ``ssh_options``,
``minion_opts``, ...), keyed by minion ID, exactly as salt-ssh reads a roster.

Drop this file into ``<extension_modules>/roster/`` on the master and select it with
``roster: varnhold`` in the master configuration (or ``salt-ssh --roster varnhold``). Its
settings, all optional, sit in the master configuration:

.. code-block:: yaml

    varnhold:
      socket: /run/varnhold/server.sock   # the server's socket (default)
      timeout: 10                          # seconds to wait for the server (default)
      binary: varnhold                     # the client: a path, or a name on the PATH (default)

Targeting: a glob (the default) is a glob search; ``-E`` (pcre) is a regular-expression search
anchored at the start of the minion ID, as Salt matches ``-E`` (the server's own regular
expressions are RE2 syntax); ``-L`` (list) is one literal search per item, merged. Other
targeting types are refused. The client is run from an argument list, never through a shell,
with ``--`` before the pattern. Any failure raises with the reason; the entries hold
passwords, so neither the log nor an exception ever shows them.
"""

import json
import logging
import re
import subprocess

log = logging.getLogger(__name__)

__virtualname__ = "varnhold"

_DEFAULTS = {"binary": "varnhold", "socket": "/run/varnhold/server.sock", "timeout": 10}
# The client bounds each wait on the server by the time-out and reports it itself; the whole
# run is bounded a little later, for a client that hangs anywhere else.
_GRACE_SECONDS = 2
_FATAL_PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


class VarnholdError(RuntimeError):
    """A search that gave no usable answer; the text says why and holds no secret."""


def __virtual__():
    return __virtualname__


def targets(tgt, tgt_type="glob", **kwargs):  # pylint: disable=unused-argument
    """
    The roster entries of the minions that ``tgt`` selects, by minion ID.
    """
    settings = _settings(__opts__.get("varnhold") or {})
    if tgt_type == "glob":
        searches = [("glob", tgt)]
    elif tgt_type == "pcre":
        searches = [("regex", "^(?:{})".format(tgt))]
    elif tgt_type == "list":
        items = tgt.split(",") if isinstance(tgt, str) else list(tgt)
        names = sorted({str(item).strip() for item in items} - {""})
        searches = [("literal", name) for name in names]
    else:
        raise _logged_error(
            "the varnhold roster supports glob, pcre and list targeting, not {!r}".format(tgt_type)
        )

    found = {}
    for method, pattern in searches:
        what = "{} search {!r}".format(method, pattern)
        entries = _run_client(settings, ["-d", "roster", "-r", method], pattern, what)
        if not isinstance(entries, dict) or not all(isinstance(e, dict) for e in entries.values()):
            raise _logged_error("the Varnhold server sent no roster for the {}".format(what))
        found.update(entries)
    log.debug("Varnhold roster matched: %s", ", ".join(sorted(found)))
    return found


def _settings(given):
    if not isinstance(given, dict):
        raise _logged_error("the varnhold settings of the master must be a mapping")
    unknown = sorted(set(given) - set(_DEFAULTS))
    if unknown:
        raise _logged_error("unknown varnhold setting(s): {}".format(", ".join(unknown)))
    settings = dict(_DEFAULTS, **given)
    for key in ("binary", "socket"):
        if not isinstance(settings[key], str) or not settings[key]:
            raise _logged_error(
                "the varnhold setting {!r} must be a non-empty text".format(key)
            )
    timeout = settings["timeout"]
    if isinstance(timeout, bool) or not isinstance(timeout, int) or timeout < 1:
        raise _logged_error(
            "the varnhold setting 'timeout' must be a whole number of seconds >= 1"
        )
    return settings


def _run_client(settings, options, pattern, what):
    """
    Runs the client with ``options`` on ``pattern`` and returns its decoded JSON answer.
    """
    argv = [
        settings["binary"],
        "-s", settings["socket"],
        "--timeout", str(settings["timeout"]),
        "-f", "json",
    ] + options + ["--", pattern]
    log.debug("Running %r", argv)
    limit = settings["timeout"] + _GRACE_SECONDS
    try:
        proc = subprocess.run(
            argv,
            shell=False,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=limit,
            check=False,
        )
    except subprocess.TimeoutExpired:
        raise _logged_error(
            "the Varnhold client gave no answer for {} within {} seconds".format(what, limit)
        ) from None
    except (OSError, ValueError, TypeError) as exc:
        raise _logged_error(
            "cannot run the Varnhold client {!r}: {}".format(settings["binary"], exc)
        ) from None

    if proc.returncode == 0:
        try:
            return json.loads(proc.stdout)
        except ValueError:
            # The answer holds secrets: none of it goes into the message or a traceback.
            raise _logged_error(
                "the Varnhold client's answer for {} is not valid JSON".format(what)
            ) from None
    if proc.returncode == 1:
        errors = _server_errors(proc.stdout)
        if errors:
            raise _logged_error(
                "the Varnhold server reported for {}: {}".format(what, "; ".join(errors))
            )
    if proc.returncode < 0:
        ended = "was killed by signal {}".format(-proc.returncode)
    else:
        ended = "failed (exit status {})".format(proc.returncode)
    # A fatal stop explains itself in one line on standard error, an orderly exit with status 1
    # on standard output. Any other output may be part of the answer and is never shown.
    message = _last_line(proc.stderr) or (_last_line(proc.stdout) if proc.returncode == 1 else "")
    raise _logged_error(
        "the Varnhold client {} for {}{}".format(ended, what, ": " + message if message else "")
    )


def _server_errors(stdout):
    """The server's messages from the client's error report; empty when it is no such report."""
    try:
        errors = json.loads(stdout)["server_errors"]
    except (ValueError, TypeError, KeyError):
        return []
    if isinstance(errors, list) and all(isinstance(e, str) for e in errors):
        return errors
    return []


def _last_line(data):
    lines = [l.strip() for l in data.decode("utf-8", "replace").splitlines() if l.strip()]
    return _FATAL_PREFIX.sub("", lines[-1]) if lines else ""


def _logged_error(message):
    log.error(message)
    return VarnholdError(message)
