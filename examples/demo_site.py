#!/usr/bin/env python3
"""Seeds the local stand-ins of NetBox, Vault and the licence service with a small site and
writes the server configuration that reaches them.

    demo_site.py VAULT_URL NETBOX_URL LICENCES_URL OUT_DIR

The site: a device web01.prod.example.org (Salt role web.frontend, with a licence) and a
virtual machine db01.dev.example.org (role dbserver), both of the tenant acme in the tenant
group eu, in the site dc1. Vault is set up as docs/deploying.md describes it: the key/value
mount "salt" with the realms prod and dev and the pillars of the roles and the tenant, a PKI
mount per realm with the role "server", and an AppRole. Nothing is stored for the minions
themselves: the server creates them at their first lookup.

OUT_DIR receives server.toml and, each readable by its owner only, the NetBox token, the
AppRole's SecretID and the licence service's token it names. Standard library only.
"""

import json
import os
import sys
import urllib.request
import uuid

NETBOX = {
    "devices": [{
        "id": 7, "name": "web01.prod.example.org", "url": "{base}/dcim/devices/7/",
        "primary_ip4": {"id": 33, "family": 4, "address": "192.0.2.10/24"},
        "site": {"id": 1, "name": "dc1", "url": "{base}/dcim/sites/1/"},
        "tenant": {"id": 1, "name": "acme", "url": "{base}/tenancy/tenants/1/"},
        "custom_fields": {"salt_roles": ["web.frontend"], "salt_master": "salt01.example.org",
                          "salt_enable_ssh": True}}],
    "vms": [{
        "id": 8, "name": "db01.dev.example.org", "url": "{base}/virtualization/virtual-machines/8/",
        "primary_ip4": {"id": 41, "family": 4, "address": "198.51.100.5/24"},
        "tenant": {"id": 1, "name": "acme", "url": "{base}/tenancy/tenants/1/"},
        "custom_fields": {"salt_roles": ["dbserver"], "salt_master": "salt01.example.org",
                          "salt_enable_ssh": True}}],
    "interfaces": [{"id": 21, "name": "eth0", "device": {"id": 7}}],
    "vm_interfaces": [{"id": 51, "name": "ens3", "virtual_machine": {"id": 8}}],
    "ip_addresses": [
        {"id": 33, "address": "192.0.2.10/24", "family": {"value": 4, "label": "IPv4"},
         "assigned_object_type": "dcim.interface", "assigned_object_id": 21},
        {"id": 41, "address": "198.51.100.5/24", "family": {"value": 4, "label": "IPv4"},
         "assigned_object_type": "virtualization.vminterface", "assigned_object_id": 51}],
    "prefixes": [
        {"id": 3, "prefix": "192.0.2.0/24", "site": {"id": 1, "url": "{base}/dcim/sites/1/"},
         "custom_fields": {"gendhcp": True, "genrdns": True}},
        {"id": 4, "prefix": "198.51.100.0/24", "site": {"id": 1, "url": "{base}/dcim/sites/1/"},
         "custom_fields": {"gennat": True}}],
    "sites": [{"id": 1, "name": "dc1", "url": "{base}/dcim/sites/1/",
               "custom_fields": {"dns_servers": "192.0.2.53, 192.0.2.54"}}],
    "tenants": [{"id": 1, "name": "acme", "url": "{base}/tenancy/tenants/1/",
                 "group": {"id": 11, "name": "eu", "url": "{base}/tenancy/tenant-groups/11/"}}],
    "tenant_groups": [{"id": 11, "name": "eu", "url": "{base}/tenancy/tenant-groups/11/"}],
}

# Paths on the key/value mount "salt". A realm is a folder below minion/; the marker one level
# down makes it without adding a minion.
VAULT_KV = {
    "minion/prod/_realm/marker": {"note": "realm folder for varnhold-server"},
    "minion/dev/_realm/marker": {"note": "realm folder for varnhold-server"},
    "services/web": {"listen": 443, "tls": True},
    "services/dbserver": {"engine": "postgresql", "port": 5432},
    "common/tenant_groups/eu/ntp": {"server": "ntp.eu.example.org"},
    "common/tenants/eu/acme/contact": {"mail": "ops@acme.example"},
}

SERVER_TOML = """\
# Written by examples/demo_site.py for the stand-ins on loopback.
[server]
cache_seconds = 0                  # every lookup asks the services, so the second one shows
                                   # what Vault now holds

[sources.netbox]
BaseURL = "{netbox}/api"
TokenFile = "netbox.token"

[sources.vault]
BaseURL = "{vault}"
MountPoint = "salt"
DomainSuffix = "example.org"
FallbackRealm = "dev"

[sources.vault.AppRole]
RoleID = "{role_id}"
SecretIDFile = "approle.secret"

[sources.vault.RoleSecrets]
db_password = "dbserver:l20,L24"

[sources.licenses]
BaseURL = "{licences}"
TokenFile = "assets.token"

[roster.Defaults]
Username = "salt"
Sudo = true
"""


def post(base, path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as answer:
        answer.read()


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: demo_site.py VAULT_URL NETBOX_URL LICENCES_URL OUT_DIR")
    vault, netbox, licences, out = sys.argv[1:]
    role_id, secret_id = str(uuid.uuid4()), str(uuid.uuid4())
    netbox_token, licence_token = uuid.uuid4().hex, uuid.uuid4().hex

    post(vault, "/_fake/vault/approle", {"role_id": role_id, "secret_id": secret_id})
    for realm in ("prod", "dev"):
        post(vault, "/_fake/vault/pki", {"mount": "pki_" + realm, "roles": {"server": {
            "allowed_domains": ["example.org"], "allow_subdomains": True}}})
    post(vault, "/_fake/vault/seed", {"mount": "salt", "secrets": VAULT_KV})
    post(netbox, "/_fake/seed", dict(NETBOX, token=netbox_token))
    post(licences, "/_fake/seed", {"token": licence_token, "rows": [
        {"id": 5, "name": "Windows Server 2022", "license_name": "web01.prod.example.org",
         "seats": 2, "product_key": "DEMO-7Q2M-X9K4-WEB1"}]})

    write_private(os.path.join(out, "netbox.token"), netbox_token + "\n")
    write_private(os.path.join(out, "approle.secret"), secret_id + "\n")
    write_private(os.path.join(out, "assets.token"), licence_token + "\n")
    write_private(os.path.join(out, "server.toml"), SERVER_TOML.format(
        netbox=netbox, vault=vault, licences=licences, role_id=role_id))


if __name__ == "__main__":
    main()
