"""
External pillar from the Varnhold inventory server.

For each minion, runs the ``varnhold`` client with the minion ID and merges the record the
server holds for it (NetBox inventory, Vault secrets and pillars, licences) into the pillar.

Drop this file into ``<extension_modules>/pillar/`` on the master and configure it:

.. code-block:: yaml

    ext_pillar:
      - varnhold:
          socket: /run/varnhold/server.sock   # the server's socket (default)
          timeout: 10                          # seconds to wait for the server (default)
          binary: varnhold                     # the client: a path, or a name on the PATH (default)
          nesting_key: varnhold                # optional: the record under this key, not at the top

The client is run from an argument list, never through a shell, with ``--`` before the minion
ID, so no minion ID is ever read as a command or an option. Any failure (an unknown minion, a
server error, a server that is down or too slow) raises: Salt then records
"Failed to load ext_pillar varnhold: <reason>" in the pillar's ``_errors`` and the minion's
states refuse to run, instead of running with an empty or wrong pillar. The record holds
secrets, so neither the log nor an exception ever shows the client's answer.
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
    """A lookup that gave no usable answer; the text says why and holds no secret."""


def __virtual__():
    return __virtualname__


def ext_pillar(minion_id, pillar, *args, **kwargs):  # pylint: disable=unused-argument
    """
    The record of ``minion_id``, at the top level or under ``nesting_key``.
    """
    if args:
        raise _logged_error("the varnhold ext_pillar settings must be a mapping")
    nesting_key = kwargs.pop("nesting_key", None)
    settings = _settings(kwargs)
    record = _run_client(settings, ["-d", "inv"], minion_id, "minion {!r}".format(minion_id))
    if not isinstance(record, dict):
        raise _logged_error("the Varnhold server sent no record for minion {!r}".format(minion_id))
    log.debug("Varnhold record of minion %r received", minion_id)
    if nesting_key:
        return {nesting_key: record}
    return record


def _settings(given):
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
