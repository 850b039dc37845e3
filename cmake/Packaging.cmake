# Debian packages through CPack: `netcheck` (the agent) and `netcheck-collector` (the service,
# its systemd unit and default configuration), one per install component.
# Installing (and so packaging) needs only the installed targets built, not the test suite.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VENDOR "netcheck")
set(CPACK_PACKAGE_CONTACT "netcheck maintainers <netcheck@example.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent collector)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME netcheck)
set(CPACK_COMPONENT_AGENT_DESCRIPTION
    "Network environment self-check for campus networks\n The console tool asks for the school name, gathers the machine's network facts and reports them to the collection service.")

set(CPACK_DEBIAN_COLLECTOR_PACKAGE_NAME netcheck-collector)
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_DEPENDS "ssl-cert")
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/collector/dist/conffiles")
set(CPACK_COMPONENT_COLLECTOR_DESCRIPTION
    "Collection service for netcheck reports\n An HTTPS service that answers the agents' public-address request and stores their reports in SQLite; with a hardened systemd unit.")

include(CPack)
