# Install rules and the Debian package (CPack): both programs, their man pages, the systemd unit,
# the example configuration as /etc/varnhold/server.toml, and the Salt modules. `make package`
# configures with CMAKE_INSTALL_PREFIX=/usr, so GNUInstallDirs puts the configuration under /etc.
include(GNUInstallDirs)

set(VH_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# Debian (bookworm) keeps system units under /lib; elsewhere they follow the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(vh_unit_dir_default /lib/systemd/system)
else()
  set(vh_unit_dir_default ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(VARNHOLD_SYSTEMD_UNIT_DIR ${vh_unit_dir_default} CACHE PATH "Where the systemd units go")

foreach(program varnhold varnhold-server)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Man pages and the changelog are installed compressed, as Debian wants them (gzip -9n: no name
# or time stamp, so builds are repeatable).
set(vh_gzipped)
function(vh_gzip src out)
  add_custom_command(
    OUTPUT ${out}
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${src} ${out}
    DEPENDS ${src}
    COMMENT "Compressing ${src}"
    VERBATIM)
  set(vh_gzipped ${vh_gzipped} ${out} PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
foreach(page varnhold.1 varnhold-server.8)
  set(out ${PROJECT_BINARY_DIR}/packaging/${page}.gz)
  vh_gzip(${PROJECT_SOURCE_DIR}/man/${page} ${out})
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

set(CPACK_PACKAGE_CONTACT "Varnhold Team <varnhold-team@example.org>")
string(TIMESTAMP VH_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)  # honours SOURCE_DATE_EPOCH
configure_file(${VH_PACKAGING_DIR}/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
vh_gzip(${PROJECT_BINARY_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_target(vh_packaging_docs ALL DEPENDS ${vh_gzipped})

# Every option that a program's --help lists must be described in its man page.
if(VARNHOLD_BUILD_TESTS AND TARGET varnhold AND TARGET varnhold-server)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME man_pages_describe_every_option
           COMMAND Python3::Interpreter ${VH_PACKAGING_DIR}/check_man_options.py
                   $<TARGET_FILE:varnhold> ${PROJECT_SOURCE_DIR}/man/varnhold.1
                   $<TARGET_FILE:varnhold-server> ${PROJECT_SOURCE_DIR}/man/varnhold-server.8)
endif()

# The NetBox custom-field definitions fit the tests' NetBox worlds, and the server reads each.
if(VARNHOLD_BUILD_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME netbox_custom_fields_match_seeds_and_code
           COMMAND Python3::Interpreter ${VH_PACKAGING_DIR}/check_netbox_fields.py ${PROJECT_SOURCE_DIR})
  # The NetBox webhook and event rule send what the server's listener takes.
  add_test(NAME netbox_event_rules_match_the_listener
           COMMAND Python3::Interpreter ${VH_PACKAGING_DIR}/check_netbox_events.py ${PROJECT_SOURCE_DIR})
endif()

install(FILES ${VH_PACKAGING_DIR}/server.toml
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/varnhold
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${VH_PACKAGING_DIR}/varnhold-server.service
        DESTINATION ${VARNHOLD_SYSTEMD_UNIT_DIR})
# Examples: socket activation (the service binds its own socket unless this unit is enabled; see
# its comments) and a configuration on NetBox, Vault and the licence service.
install(FILES ${VH_PACKAGING_DIR}/varnhold-server.socket ${PROJECT_SOURCE_DIR}/examples/server-sources.toml
              ${PROJECT_SOURCE_DIR}/examples/prometheus-alerts.yml
              ${PROJECT_SOURCE_DIR}/examples/grafana-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${VH_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${VH_PACKAGING_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME varnhold)

# For the operator: the Vault policy of the server's AppRole, the NetBox custom fields and the
# NetBox webhook with its event rule, in the forms Vault and NetBox's API take (see
# docs/deploying.md).
install(FILES ${VH_PACKAGING_DIR}/vault-policy.hcl ${VH_PACKAGING_DIR}/netbox-custom-fields.json
              ${VH_PACKAGING_DIR}/netbox-event-rules.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/varnhold)
install(FILES ${PROJECT_SOURCE_DIR}/docs/deploying.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Salt external pillar and roster, for the master's extension_modules.
foreach(kind pillar roster)
  set(module ${PROJECT_SOURCE_DIR}/contrib/salt/${kind}/varnhold.py)
  if(EXISTS ${module})
    install(FILES ${module} DESTINATION ${CMAKE_INSTALL_DATADIR}/varnhold/salt/${kind})
  endif()
endforeach()

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnhold)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Salt external pillar and roster client with its inventory server")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "varnhold is the command-line client that Salt runs as an external-pillar
command and as a salt-ssh roster source. It asks varnhold-server over a Unix
socket for one minion's record (inventory, secrets, licences) or for the
roster entries of the minions matching a pattern.
.
varnhold-server assembles each record from NetBox, HashiCorp Vault and a
licence service (or answers from a folder of minion records), and runs as a
systemd service under its own user. The Salt pillar and roster modules, a
Vault policy and NetBox custom-field definitions are installed under
/usr/share/varnhold/; the set-up is described in deploying.md.")
# Shared-library dependencies come from dpkg-shlibdeps; adduser creates the service's user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VH_PACKAGING_DIR}/conffiles ${VH_PACKAGING_DIR}/postinst ${VH_PACKAGING_DIR}/prerm
    ${VH_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
