"""A fake NetBox REST API for tests, on top of httpfake.

API root: /api. Lists answer in NetBox's paged form {"count", "next", "previous", "results"}
with absolute "next" URLs (built from the request's Host header); single objects are served at
<list path><id>/. A repeated filter ORs its values, unknown parameters are ignored, and a filter
value that is not a number gives 400 per field, as NetBox does.

Custom fields: POST /api/extras/custom-fields/ with one field or a list of them (NetBox 4.x:
"name", "type", "object_types" required; "label", "description", "required", "default"),
answered 201 with the fields made, 400 per field for a bad or taken name, an unknown type or
object type, or a missing "object_types" (3.x's "content_types" is not read); GET lists them.
Writing needs the --admin-token: no token gives 403 "Authentication credentials were not
provided.", the seeded read token 403 "You do not have permission to perform this action.",
another one 403 "Invalid token"; a body that is not application/json gives 415.

Seeding (control route, never logged or failed):
  POST /_fake/seed  {"token": "...",                    # required "Authorization: Token <t>"
                     "page_size": 50,                   # default page size
                     "max_page_size": 1000,             # cap of "limit" (limit=0: the cap)
                     "next_url": "http://...",          # replaces every non-null "next" link
                     "endless_next": true,              # every page links a next one, past
                                                        # the end too (a broken NetBox or proxy)
                     "devices": [...], "vms": [...], "interfaces": [...], "vm_interfaces": [...],
                     "ip_addresses": [...], "prefixes": [...], "sites": [...], "tenants": [...],
                     "tenant_groups": [...]}
Objects are stored as given; a seed keeps the custom fields made through the API and the
webhook set. The text "{base}" anywhere in an answer becomes the API root URL
(http://127.0.0.1:<port>/api), so seeds can hold absolute "url" links.
Changes (the API's writes, which need the --admin-token as custom fields do, and the same as a
control route) are announced as NetBox does, by a webhook once the change is made:
  POST   <list path>            {...}   creates an object (the next free "id" unless given)
  PATCH  <list path><id>/       {...}   updates the fields given
  DELETE <list path><id>/               deletes it
  POST /_fake/change  {"collection": "devices", "id": 7, "set": {...}} (update), with "create":
                      {...} instead of "id"/"set", or "delete": true
  POST /_fake/webhook {"url": "http://127.0.0.1:<port>/netbox", "secret": "..."}: where to send
                      them ("url" empty: nowhere, the default); "secret" signs them
                      (X-Hook-Signature: hex HMAC-SHA512 of the body)
  GET  /_fake/webhook {"url", "deliveries": [{"model", "event", "id", "status"}]}: every webhook
                      sent and the receiver's status (0: no answer); never holds the secret
The body is NetBox's default one: {"event": "created"|"updated"|"deleted", "timestamp", "model",
"username", "request_id", "data", "snapshots": {"prechange", "postchange"}}, with "data" and
"postchange" in the REST form (an interface's "device" and a VM interface's "virtual_machine"
nested with their "name"; an address's "assigned_object" with its device or VM) and "prechange"
in the form NetBox snapshots an object before a change: references as bare IDs and an address's
"assigned_object_type" as a content-type number. Unlike NetBox, which sends from a background
worker after the commit, the fake sends before it answers the change, so a test that made a
change knows the webhook has been taken. Seeding is no change: it sends nothing. A reset forgets
the webhook's settings and deliveries.
Filters: devices and vms by "name"; interfaces by "device_id" (obj.device.id); vm_interfaces by
"virtual_machine_id" (obj.virtual_machine.id); ip_addresses by "interface_id" / "vminterface_id"
(assigned_object_type "dcim.interface" / "virtualization.vminterface" and assigned_object_id) or
by "device_id" / "virtual_machine_id" (assigned to one of that device's or VM's interfaces);
prefixes by "contains" (address or prefix, every covering prefix), "prefix" and "vrf_id"; every
list by "id".
"""

import datetime
import hashlib
import hmac
import ipaddress
import json
import os
import re
import sys
import urllib.error
import urllib.parse
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import httpfake  # noqa: E402

COLLECTIONS = {
    "/api/dcim/devices/": "devices",
    "/api/virtualization/virtual-machines/": "vms",
    "/api/dcim/interfaces/": "interfaces",
    "/api/virtualization/interfaces/": "vm_interfaces",
    "/api/ipam/ip-addresses/": "ip_addresses",
    "/api/ipam/prefixes/": "prefixes",
    "/api/dcim/sites/": "sites",
    "/api/tenancy/tenants/": "tenants",
    "/api/tenancy/tenant-groups/": "tenant_groups",
    "/api/extras/custom-fields/": "custom_fields",
}

FIELD_TYPES = ("text", "longtext", "integer", "decimal", "boolean", "date", "datetime", "url",
               "json", "select", "multiselect", "object", "multiobject")
OBJECT_TYPES = ("dcim.device", "dcim.interface", "dcim.site", "ipam.ipaddress", "ipam.prefix",
                "tenancy.tenant", "tenancy.tenantgroup", "virtualization.virtualmachine",
                "virtualization.vminterface")

_PAGING = ("limit", "offset")

# Collection -> the model name NetBox's webhooks give.
MODELS = {"devices": "device", "vms": "virtualmachine", "interfaces": "interface",
          "vm_interfaces": "vminterface", "ip_addresses": "ipaddress", "prefixes": "prefix",
          "sites": "site", "tenants": "tenant", "tenant_groups": "tenantgroup"}
# NetBox's own numbers for the content types of an address's assignment (as its snapshots give).
CONTENT_TYPES = {"dcim.interface": 5, "virtualization.vminterface": 88}


def _ref_id(obj, key):
    ref = obj.get(key) or {}
    return ref.get("id") if isinstance(ref, dict) else None


def _assigned(kind):
    return lambda obj, v: (obj.get("assigned_object_type") == kind and
                           obj.get("assigned_object_id") == int(v))


def _contains(obj, v):
    net = ipaddress.ip_network(v, strict=False)
    pfx = ipaddress.ip_network(obj["prefix"], strict=False)
    return net.version == pfx.version and net.subnet_of(pfx)


# name -> (predicate(obj, value), whether the value must be an integer)
FILTERS = {
    "id": (lambda obj, v: obj.get("id") == int(v), True),
    "name": (lambda obj, v: obj.get("name") == v, False),
    "device_id": (lambda obj, v: _ref_id(obj, "device") == int(v), True),
    "virtual_machine_id": (lambda obj, v: _ref_id(obj, "virtual_machine") == int(v), True),
    "interface_id": (_assigned("dcim.interface"), True),
    "vminterface_id": (_assigned("virtualization.vminterface"), True),
    "vrf_id": (lambda obj, v: _ref_id(obj, "vrf") == int(v), True),
    "prefix": (lambda obj, v: obj.get("prefix") == v, False),
    "contains": (_contains, False),
}


def _find(state, collection, obj_id):
    for obj in state.get(collection, []):
        if obj.get("id") == obj_id:
            return obj
    return None


def _named(state, collection, ref):
    """A nested reference as the REST API gives it: with the referenced object's name."""
    if not isinstance(ref, dict) or "id" not in ref:
        return ref
    target = _find(state, collection, ref["id"]) or {}
    out = dict(ref)
    if "name" in target:
        out.setdefault("name", target["name"])
    return out


def _rest_form(state, collection, obj):
    """The object as NetBox's REST API serializes it into a webhook's "data"."""
    out = json.loads(json.dumps(obj))
    if collection == "interfaces":
        out["device"] = _named(state, "devices", out.get("device"))
    elif collection == "vm_interfaces":
        out["virtual_machine"] = _named(state, "vms", out.get("virtual_machine"))
    elif collection == "ip_addresses":
        kind = out.get("assigned_object_type")
        owner = {"dcim.interface": ("interfaces", "device", "devices"),
                 "virtualization.vminterface": ("vm_interfaces", "virtual_machine", "vms")}.get(kind)
        iface = _find(state, owner[0], out.get("assigned_object_id")) if owner else None
        out["assigned_object"] = None
        if iface is not None:
            out["assigned_object"] = {"id": iface["id"], "name": iface.get("name"),
                                      owner[1]: _named(state, owner[2], iface.get(owner[1]))}
    return out


def _snapshot_form(obj):
    """The object as NetBox snapshots it before a change: references by ID only."""
    out = {}
    for key, value in obj.items():
        if isinstance(value, dict) and "id" in value:
            value = value["id"]
        elif key == "assigned_object_type" and value in CONTENT_TYPES:
            value = CONTENT_TYPES[value]
        out[key] = value
    return out


class NetBox(httpfake.Handler):
    def _root(self):
        return "http://%s/api" % self.headers.get("Host", "127.0.0.1")

    def _reply(self, status, obj):
        text = json.dumps(obj).replace("{base}", self._root())
        self.send_text(status, text, "application/json")

    def _authorised(self, write=False):
        """True when the request's token may read (or `write`); else False with NetBox's 403
        sent. Without a seeded token and an --admin-token, reads need none."""
        admin = self.server.options.admin_token
        with self.server.lock:
            token = self.server.state.get("token")
        given = self.headers.get("Authorization")
        if given is not None and admin is not None and given == "Token " + admin:
            return True
        if not write and token is None and admin is None:
            return True
        if given is None:
            self._reply(403, {"detail": "Authentication credentials were not provided."})
            return False
        if token is not None and given == "Token " + token:
            if not write:
                return True
            self._reply(403, {"detail": "You do not have permission to perform this action."})
            return False
        self._reply(403, {"detail": "Invalid token"})
        return False

    @httpfake.route("POST", r"/api/extras/custom-fields/")
    def add_custom_fields(self, m):
        if not self._authorised(write=True):
            return
        ctype = self.headers.get("Content-Type", "").split(";")[0].strip()
        if ctype != "application/json":
            return self._reply(415, {"detail": 'Unsupported media type "%s" in request.' % ctype})
        try:
            body = self.json_body()
        except ValueError as e:
            return self._reply(400, {"detail": "JSON parse error - %s" % e})
        many = isinstance(body, list)
        items = body if many else [body]
        with self.server.lock:
            fields = self.server.state.setdefault("custom_fields", [])
            taken = {f["name"] for f in fields}
            errors = [_field_errors(item, taken) for item in items]
            for item in items:
                if isinstance(item, dict):
                    taken.add(item.get("name"))
            if not any(errors):
                made = [_new_field(item, len(fields) + i + 1) for i, item in enumerate(items)]
                fields.extend(made)
        if any(errors):
            return self._reply(400, errors if many else errors[0])
        self._reply(201, made if many else made[0])

    def _bad_values(self):
        errors = {}
        for name, values in self.query.items():
            rule = FILTERS.get(name)
            if name in _PAGING or (rule and rule[1]):
                for v in values:
                    if not v.isdigit():
                        errors[name] = ["Enter a whole number."]
            elif name == "contains":
                for v in values:
                    try:
                        ipaddress.ip_network(v, strict=False)
                    except ValueError:
                        errors[name] = ["Enter a valid IPv4 or IPv6 address or prefix."]
        return errors

    @httpfake.route("GET", r"/api/[a-z-]+/[a-z-]+/")
    def listing(self, m):
        if not self._authorised():
            return
        key = COLLECTIONS.get(self.path_only)
        if key is None:
            return self._reply(404, {"detail": "Not found."})
        errors = self._bad_values()
        if errors:
            return self._reply(400, errors)
        with self.server.lock:
            items = list(self.server.state.get(key, []))
            page_size = self.server.state.get("page_size", 50)
            max_page_size = self.server.state.get("max_page_size", 1000)
            next_url = self.server.state.get("next_url")
            endless = self.server.state.get("endless_next", False)
            state = self.server.state
            owners = {"device_id": ("dcim.interface", "device",
                                    list(state.get("interfaces", []))),
                      "virtual_machine_id": ("virtualization.vminterface", "virtual_machine",
                                             list(state.get("vm_interfaces", [])))}
        for name, values in self.query.items():
            rule = FILTERS.get(name)
            if rule is None:
                continue
            if key == "ip_addresses" and name in owners:
                kind, ref, nics = owners[name]
                ids = {n.get("id") for n in nics if str(_ref_id(n, ref)) in values}
                items = [o for o in items if o.get("assigned_object_type") == kind and
                         o.get("assigned_object_id") in ids]
                continue
            items = [o for o in items if any(rule[0](o, v) for v in values)]
        limit = min(int(self.query.get("limit", [page_size])[0]) or max_page_size, max_page_size)
        offset = int(self.query.get("offset", ["0"])[0])
        page = items[offset:offset + limit]
        nxt = None
        if offset + limit < len(items) or endless:
            params = [(k, v) for k, vs in self.query.items() if k not in _PAGING for v in vs]
            params += [("limit", str(limit)), ("offset", str(offset + limit))]
            nxt = next_url or "%s%s?%s" % (self._root(), self.path_only[len("/api"):],
                                          urllib.parse.urlencode(params))
        self._reply(200, {"count": len(items), "next": nxt, "previous": None, "results": page})

    @httpfake.route("GET", r"(?P<list>/api/[a-z-]+/[a-z-]+/)(?P<id>[0-9]+)/")
    def detail(self, m):
        if not self._authorised():
            return
        key = COLLECTIONS.get(m["list"])
        with self.server.lock:
            items = list(self.server.state.get(key, [])) if key else []
        for obj in items:
            if obj.get("id") == int(m["id"]):
                return self._reply(200, obj)
        self._reply(404, {"detail": "Not found."})

    @httpfake.route("POST", r"/_fake/seed")
    def seed(self, m):
        with self.server.lock:
            fields = self.server.state.get("custom_fields", [])
            hook = self.server.state.get("_webhook")
            self.server.state.clear()
            self.server.state["custom_fields"] = fields
            self.server.state.update(self.json_body() or {})
            if hook is not None:
                self.server.state["_webhook"] = hook
        self.send_json(200, {})

    # --- changes and their webhooks -------------------------------------------------------------

    def _change(self, collection, obj_id=None, fields=None, create=None, delete=False):
        """Makes one change; gives (status, object) and announces it."""
        with self.server.lock:
            state = self.server.state
            items = state.setdefault(collection, [])
            if create is not None:
                obj = dict(create)
                obj.setdefault("id", max([o.get("id", 0) for o in items] + [0]) + 1)
                items.append(obj)
                before, event = None, "created"
            else:
                obj = _find(state, collection, obj_id)
                if obj is None:
                    return 404, {"detail": "Not found."}
                before = _rest_form(state, collection, obj)
                if delete:
                    items.remove(obj)
                    event = "deleted"
                else:
                    obj.update(fields or {})
                    event = "updated"
            after = None if delete else _rest_form(state, collection, obj)
            hook = dict(state.get("_webhook") or {})
        body = {"event": event, "timestamp": datetime.datetime.now(datetime.timezone.utc).isoformat(),
                "model": MODELS[collection], "username": "admin", "request_id": str(uuid.uuid4()),
                "data": after if after is not None else before,
                "snapshots": {"prechange": _snapshot_form(before) if before else None,
                              "postchange": after}}
        self._announce(hook, body)
        return (204, None) if delete else (201 if create is not None else 200, after)

    def _announce(self, hook, body):
        if not hook.get("url"):
            return
        raw = json.dumps(body).replace("{base}", self._root()).encode()
        headers = {"Content-Type": "application/json"}
        if hook.get("secret"):
            headers["X-Hook-Signature"] = hmac.new(hook["secret"].encode(), raw,
                                                   hashlib.sha512).hexdigest()
        status = 0
        try:
            with urllib.request.urlopen(urllib.request.Request(hook["url"], raw, headers, method="POST"),
                                        timeout=30) as resp:
                status = resp.status
        except urllib.error.HTTPError as e:
            status = e.code
        except OSError:
            pass
        with self.server.lock:
            self.server.state.setdefault("_deliveries", []).append(
                {"model": body["model"], "event": body["event"], "id": body["data"]["id"],
                 "status": status})

    def _reply_change(self, result):
        status, obj = result
        if obj is None:
            self.send_text(status, b"", "application/json")
        else:
            self._reply(status, obj)

    @httpfake.route("POST", r"/api/[a-z-]+/[a-z-]+/")
    def create(self, m):
        if not self._authorised(write=True):
            return
        key = COLLECTIONS.get(self.path_only)
        if key is None:
            return self._reply(404, {"detail": "Not found."})
        self._reply_change(self._change(key, create=self.json_body() or {}))

    @httpfake.route("PATCH", r"(?P<list>/api/[a-z-]+/[a-z-]+/)(?P<id>[0-9]+)/")
    def update(self, m):
        if not self._authorised(write=True):
            return
        key = COLLECTIONS.get(m["list"])
        if key is None:
            return self._reply(404, {"detail": "Not found."})
        self._reply_change(self._change(key, int(m["id"]), fields=self.json_body() or {}))

    @httpfake.route("DELETE", r"(?P<list>/api/[a-z-]+/[a-z-]+/)(?P<id>[0-9]+)/")
    def delete(self, m):
        if not self._authorised(write=True):
            return
        key = COLLECTIONS.get(m["list"])
        if key is None:
            return self._reply(404, {"detail": "Not found."})
        self._reply_change(self._change(key, int(m["id"]), delete=True))

    @httpfake.route("POST", r"/_fake/change")
    def change(self, m):
        req = self.json_body() or {}
        key = req.get("collection")
        if key not in MODELS:
            return self.send_json(400, {"error": "unknown collection"})
        if "create" in req:
            result = self._change(key, create=req["create"])
        else:
            result = self._change(key, req.get("id"), fields=req.get("set"),
                                  delete=bool(req.get("delete")))
        self._reply_change(result)

    @httpfake.route("POST", r"/_fake/webhook")
    def webhook(self, m):
        req = self.json_body() or {}
        with self.server.lock:
            self.server.state["_webhook"] = {"url": req.get("url", ""), "secret": req.get("secret", "")}
        self.send_json(200, {})

    @httpfake.route("GET", r"/_fake/webhook")
    def webhook_state(self, m):
        with self.server.lock:
            hook = self.server.state.get("_webhook") or {}
            deliveries = list(self.server.state.get("_deliveries", []))
        self.send_json(200, {"url": hook.get("url", ""), "deliveries": deliveries})

    def on_reset(self):
        with self.server.lock:
            self.server.state.pop("_webhook", None)
            self.server.state.pop("_deliveries", None)

    def fault_body(self, status):
        return {"detail": "injected failure %d" % status}


def _field_errors(item, taken):
    """NetBox's 400 answer for one custom field, per field name ({} when it is good)."""
    if not isinstance(item, dict):
        return {"non_field_errors": ["Invalid data. Expected a dictionary, but got %s."
                                     % type(item).__name__]}
    errors = {}
    name = item.get("name")
    if not name:
        errors["name"] = ["This field is required."]
    elif not re.fullmatch(r"[a-z0-9_]+", str(name)):
        errors["name"] = ["Only alphanumeric characters and underscores are allowed."]
    elif name in taken:
        errors["name"] = ["custom field with this name already exists."]
    if item.get("type") not in FIELD_TYPES:
        errors["type"] = ['"%s" is not a valid choice.' % item.get("type")]
    types = item.get("object_types")
    if not types:
        errors["object_types"] = ["This field is required."]
    else:
        bad = [t for t in types if t not in OBJECT_TYPES]
        if bad:
            errors["object_types"] = ["Invalid object type: %s" % bad[0]]
    return errors


def _new_field(item, field_id):
    return dict(item, id=field_id, url="{base}/extras/custom-fields/%d/" % field_id,
                display=item.get("label") or item["name"],
                type={"value": item["type"], "label": item["type"].capitalize()})


def _options(parser):
    parser.add_argument("--admin-token", metavar="TOKEN",
                        help="a token with write access: the only one that may add custom "
                             "fields (it may read too)")


if __name__ == "__main__":
    httpfake.serve(NetBox, add_options=_options,
                   description="A fake NetBox REST API on 127.0.0.1 for tests and the demo.")
