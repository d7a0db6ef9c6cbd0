#!/usr/bin/env python3
"""Checks the NetBox custom-field definitions the package ships against their two users:

  - every custom field that the tests' NetBox worlds seed (the assembled-source and end-to-end
    world, the sources benchmark's site) is defined, for that kind of object, with a type whose
    values the seed's value fits;
  - every defined field is read by the server's NetBox code (its name appears there as a text).

    check_netbox_fields.py SOURCE_DIR
"""
import glob
import importlib.util
import json
import os
import re
import sys

# The collections of a fake NetBox seed and the object type of their items.
KINDS = {"devices": "dcim.device", "vms": "virtualization.virtualmachine",
         "prefixes": "ipam.prefix", "sites": "dcim.site", "tenants": "tenancy.tenant",
         "tenant_groups": "tenancy.tenantgroup"}
# Which JSON values each custom-field type takes (null is always allowed: the field is unset).
FITS = {"text": lambda v: isinstance(v, str), "longtext": lambda v: isinstance(v, str),
        "boolean": lambda v: isinstance(v, bool),
        "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
        "json": lambda v: True}
NEEDED = ("name", "label", "type", "object_types", "description")


def seeds(src):
    """(origin, world) for every NetBox world the tests and benchmarks seed."""
    with open(os.path.join(src, "src/server/sources/world_fixture.h")) as f:
        text = f.read()
    m = re.search(r'kNetboxWorld\[\] = R"\((.*?)\)";', text, re.S)
    if not m:
        raise SystemExit("world_fixture.h: kNetboxWorld not found")
    yield "world_fixture.h", json.loads(m.group(1))
    spec = importlib.util.spec_from_file_location("sources_bench",
                                                  os.path.join(src, "bench/sources_bench.py"))
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    yield "bench/sources_bench.py", bench.netbox_world()


def main():
    src = sys.argv[1]
    with open(os.path.join(src, "packaging/netbox-custom-fields.json")) as f:
        fields = json.load(f)
    problems = []
    defined = {}
    for d in fields:
        missing = [k for k in NEEDED if not d.get(k)]
        if missing or d["type"] not in FITS:
            problems.append("definition %r: missing %s or type not one of %s"
                            % (d.get("name"), missing, sorted(FITS)))
            continue
        defined[d["name"]] = d

    used = 0
    for origin, world in seeds(src):
        for collection, kind in KINDS.items():
            for item in world.get(collection, []):
                for name, value in (item.get("custom_fields") or {}).items():
                    used += 1
                    d = defined.get(name)
                    if d is None:
                        problems.append("%s: %s field %r is not defined" % (origin, kind, name))
                    elif kind not in d["object_types"]:
                        problems.append("%s: %r is not defined for %s" % (origin, name, kind))
                    elif value is not None and not FITS[d["type"]](value):
                        problems.append("%s: %r = %r does not fit its type %s"
                                        % (origin, name, value, d["type"]))
    if used == 0:
        problems.append("no seeded custom field found: the seeds moved?")

    code = ""
    for path in glob.glob(os.path.join(src, "src/datasources/netbox/**/*.[ch]*"), recursive=True):
        if not path.endswith("_test.cc"):
            with open(path) as f:
                code += f.read()
    for name in defined:
        if '"%s"' % name not in code:
            problems.append("defined field %r is not read by the server's NetBox code" % name)

    for p in dict.fromkeys(problems):
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
