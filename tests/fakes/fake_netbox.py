"""A fake NetBox REST API for tests, on top of httpfake.

API root: /api. Lists answer in NetBox's paged form {"count", "next", "previous", "results"}
with absolute "next" URLs (built from the request's Host header); single objects are served at
<list path><id>/. A repeated filter ORs its values, unknown parameters are ignored, and a filter
value that is not a number gives 400 per field, as NetBox does.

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
Objects are stored as given. The text "{base}" anywhere in an answer becomes the API root URL
(http://127.0.0.1:<port>/api), so seeds can hold absolute "url" links.
Filters: devices and vms by "name"; interfaces by "device_id" (obj.device.id); vm_interfaces by
"virtual_machine_id" (obj.virtual_machine.id); ip_addresses by "interface_id" / "vminterface_id"
(assigned_object_type "dcim.interface" / "virtualization.vminterface" and assigned_object_id) or
by "device_id" / "virtual_machine_id" (assigned to one of that device's or VM's interfaces);
prefixes by "contains" (address or prefix, every covering prefix), "prefix" and "vrf_id"; every
list by "id".
"""

import ipaddress
import json
import os
import sys
import urllib.parse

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
}

_PAGING = ("limit", "offset")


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


class NetBox(httpfake.Handler):
    def _root(self):
        return "http://%s/api" % self.headers.get("Host", "127.0.0.1")

    def _reply(self, status, obj):
        text = json.dumps(obj).replace("{base}", self._root())
        self.send_text(status, text, "application/json")

    def _authorised(self):
        with self.server.lock:
            token = self.server.state.get("token")
        if token is None:
            return True
        if self.headers.get("Authorization") == "Token " + token:
            return True
        self._reply(403, {"detail": "Invalid token"})
        return False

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
            self.server.state.clear()
            self.server.state.update(self.json_body() or {})
        self.send_json(200, {})

    def fault_body(self, status):
        return {"detail": "injected failure %d" % status}


if __name__ == "__main__":
    httpfake.serve(NetBox)
