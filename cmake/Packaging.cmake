# Debian packages through CPack, one per install component: `netcheck` (the agent) and, where
# this build makes the collector, `netcheck-collector` (the service, its unit, its default
# configuration and maintainer scripts). A build packages only what it builds, and a package
# that would hold nothing is refused when cpack runs (cmake/CheckPackageContents.cmake).
# Installing (and so packaging) needs only the installed targets built, not the test suite.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME netcheck)
set(CPACK_PACKAGE_VENDOR "netcheck")
set(CPACK_PACKAGE_CONTACT "netcheck maintainers <netcheck@example.com>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${NETCHECK_DEBIAN_REVISION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(NETCHECK_PACKAGE_COMPONENTS agent)
if(NETCHECK_BUILD_COLLECTOR)
  list(APPEND NETCHECK_PACKAGE_COMPONENTS collector)
endif()
set(CPACK_COMPONENTS_ALL ${NETCHECK_PACKAGE_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE netcheck)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Maintainer scripts 0755 and control files 0644, as dpkg and lintian expect.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/CheckPackageContents.cmake")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME netcheck)
set(CPACK_DEBIAN_AGENT_FILE_NAME DEB-DEFAULT)
# The long descriptions' lines: CPack indents each by one space in the control file.
# The route probe runs netstat.
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "net-tools")
set(CPACK_COMPONENT_AGENT_DESCRIPTION "network self-check reporting to a campus collection service
netcheck asks for the name of the school, gathers this machine's network
facts (interfaces and their addresses, the configured name servers, the
outbound interface, the public address, the routing table and how a
multi-carrier test domain resolves) and submits them as one JSON report over
HTTPS to the collection service it was built for, where network staff find
broken DNS and routing on their campus.")

set(CPACK_DEBIAN_COLLECTOR_PACKAGE_NAME netcheck-collector)
set(CPACK_DEBIAN_COLLECTOR_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_SECTION net)
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_DEPENDS "adduser, ssl-cert")
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/collector/dist/conffiles"
    "${PROJECT_SOURCE_DIR}/collector/dist/debian/postinst"
    "${PROJECT_SOURCE_DIR}/collector/dist/debian/prerm"
    "${PROJECT_SOURCE_DIR}/collector/dist/debian/postrm")
set(CPACK_COMPONENT_COLLECTOR_DESCRIPTION "HTTPS collection service for netcheck reports
netcheck-collector answers the netcheck agents' public-address request and
stores each report they submit in an SQLite database (WAL mode, one writer
with group commit), with per-address limits, Prometheus metrics and
server-rendered staff pages that judge each campus's DNS set-up.
.
The package runs it as a sandboxed systemd service under its own system
account; it starts once a certificate and key are in place.")

# What every package carries in /usr/share/doc/PKG: the DEP-5 copyright, the Debian changelog
# (gzip -9n, as dpkg and lintian expect) and the lintian overrides.
set(_netcheck_debian "${PROJECT_SOURCE_DIR}/cmake/debian")
set(_netcheck_docs "${CMAKE_BINARY_DIR}/package-docs")
foreach(component IN LISTS NETCHECK_PACKAGE_COMPONENTS)
  if(component STREQUAL "agent")
    set(package netcheck)
  else()
    set(package netcheck-collector)
  endif()
  install(CODE "
    file(MAKE_DIRECTORY \"${_netcheck_docs}/${package}\")
    execute_process(COMMAND gzip -9nc \"${_netcheck_debian}/changelog\"
                    OUTPUT_FILE \"${_netcheck_docs}/${package}/changelog.Debian.gz\"
                    COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT ${component})
  install(FILES "${_netcheck_debian}/copyright" "${_netcheck_docs}/${package}/changelog.Debian.gz"
          DESTINATION share/doc/${package} COMPONENT ${component})
  if(EXISTS "${_netcheck_debian}/${package}.lintian-overrides")
    install(FILES "${_netcheck_debian}/${package}.lintian-overrides"
            DESTINATION share/lintian/overrides RENAME ${package} COMPONENT ${component})
  endif()
endforeach()

include(CPack)
