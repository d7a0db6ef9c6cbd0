#!/usr/bin/env python3
"""Checks the NetBox webhook and event rule the package ships against their two ends:

  - the webhook sends what the server's listener takes: POST of NetBox's default JSON body (no
    body template) to a URL whose path is /netbox, signed (the secret is filled in at install);
  - the event rule fires the webhook on creates, updates and deletes of exactly the object types
    whose changes the server acts on (the models its webhook decoder knows), and the fake
    NetBox of the tests announces changes of those models under the same names.

    check_netbox_events.py SOURCE_DIR
"""
import json
import os
import re
import sys
import urllib.parse

EVENTS = {"object_created", "object_updated", "object_deleted"}


def decoder_models(src):
    """The models the server's webhook decoder acts on."""
    with open(os.path.join(src, "src/server/netbox_event.cc")) as f:
        text = f.read()
    m = re.search(r"kModels = \{\{(.*?)\}\};", text, re.S)
    if not m:
        raise SystemExit("netbox_event.cc: kModels not found")
    return set(re.findall(r'\{"([a-z]+)",', m.group(1)))


def fake_models(src):
    with open(os.path.join(src, "tests/fakes/fake_netbox.py")) as f:
        text = f.read()
    m = re.search(r"^MODELS = (\{.*?\})$", text, re.S | re.M)
    if not m:
        raise SystemExit("fake_netbox.py: MODELS not found")
    return set(eval(m.group(1), {}).values())  # a literal of the fake's own source


def main():
    src = sys.argv[1]
    with open(os.path.join(src, "packaging/netbox-event-rules.json")) as f:
        shipped = json.load(f)
    problems = []
    hook = shipped.get("webhook") or {}
    rule = shipped.get("event_rule") or {}
    for key in ("name", "payload_url", "http_method", "http_content_type", "secret"):
        if key not in hook:
            problems.append("webhook: no %r" % key)
    if hook.get("http_method") != "POST":
        problems.append("webhook: http_method must be POST")
    if hook.get("http_content_type") != "application/json":
        problems.append("webhook: http_content_type must be application/json")
    if hook.get("body_template"):
        problems.append("webhook: a body_template replaces the default body the server reads")
    if urllib.parse.urlsplit(hook.get("payload_url", "")).path != "/netbox":
        problems.append("webhook: payload_url must end in /netbox")

    if rule.get("action_type") != "webhook" or rule.get("action_object_type") != "extras.webhook":
        problems.append("event_rule: must run the webhook (action_type, action_object_type)")
    if set(rule.get("event_types", [])) != EVENTS:
        problems.append("event_rule: event_types must be %s" % sorted(EVENTS))
    types = rule.get("object_types", [])
    models = {t.split(".", 1)[1] for t in types if "." in t}
    wanted = decoder_models(src)
    if models != wanted:
        problems.append("event_rule: object_types give %s, the server acts on %s"
                        % (sorted(models), sorted(wanted)))
    if len(types) != len(set(types)):
        problems.append("event_rule: an object type is listed twice")
    if fake_models(src) != wanted:
        problems.append("tests/fakes/fake_netbox.py announces %s, the server acts on %s"
                        % (sorted(fake_models(src)), sorted(wanted)))

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
