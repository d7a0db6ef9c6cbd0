# Vault policy of the varnhold-server AppRole: what the server reads and writes, nothing more.
#
# It uses the names of the example configuration (/usr/share/doc/varnhold/examples/
# server-sources.toml) and of docs/deploying.md, all settings in [sources.vault]:
#   salt              the key/value (v2) mount, MountPoint
#   pki_prod, pki_dev, pki_default
#                     one PKI mount per realm, PKIMountPattern ("pki_{realm}", realm in lower
#                     case): the realms prod and dev and the FallbackRealm "default", which needs
#                     its PKI mount like any other realm
#   server            the PKI role that issues new certificates, PKIRole
#   shared_services   the key/value (v2) mount of the monitoring passwords, SharedServicesMount
# Where your site uses these names, load the file as it is. Otherwise copy it, edit the names in
# the copy (copy the PKI blocks of a realm for every realm you add, the fallback realm included,
# and leave out realms you do not have), and load the copy:
#   cp /usr/share/varnhold/vault-policy.hcl /root/varnhold-server.hcl   # then edit it
#   vault policy write varnhold-server /root/varnhold-server.hcl
# The server's own token paths (lookup-self, renew-self, revoke-self) come with Vault's
# "default" policy, which every AppRole token has unless token_no_default_policy is set.

# Realms are the folders below minion/, minions the secrets in them: both are listed.
path "salt/metadata/minion/*" {
  capabilities = ["list"]
}

# A minion's own secret: read, created on its first lookup, then completed by merge patches.
path "salt/data/minion/*" {
  capabilities = ["create", "read", "update", "patch"]
}

# Pillars of the roles, tenants, tenant groups and single minions: read only. A tenant's and a
# tenant group's pillars are whole folders, listed and read recursively.
path "salt/metadata/common/tenant_groups/*" {
  capabilities = ["list"]
}
path "salt/metadata/common/tenants/*" {
  capabilities = ["list"]
}
path "salt/data/services/*" {
  capabilities = ["read"]
}
path "salt/data/common/*" {
  capabilities = ["read"]
}
path "salt/data/minion_services/*" {
  capabilities = ["read"]
}

# Monitoring passwords, per realm and per minion: read, created when missing.
path "shared_services/data/monitoring/*" {
  capabilities = ["create", "read", "update"]
}

# Per realm: list the PKI roles, issue new certificates with the role "server", renew expired
# ones with the role named in the certificate, and revoke a certificate this server issued but
# did not keep (another server stored its own for the minion first, or storing it failed).
path "pki_prod/roles" {
  capabilities = ["list"]
}
path "pki_prod/issue/server" {
  capabilities = ["update"]
}
path "pki_prod/sign/+" {
  capabilities = ["update"]
}
path "pki_prod/revoke" {
  capabilities = ["update"]
}

path "pki_dev/roles" {
  capabilities = ["list"]
}
path "pki_dev/issue/server" {
  capabilities = ["update"]
}
path "pki_dev/sign/+" {
  capabilities = ["update"]
}
path "pki_dev/revoke" {
  capabilities = ["update"]
}

path "pki_default/roles" {
  capabilities = ["list"]
}
path "pki_default/issue/server" {
  capabilities = ["update"]
}
path "pki_default/sign/+" {
  capabilities = ["update"]
}
path "pki_default/revoke" {
  capabilities = ["update"]
}
