# Installation and the Debian package (`cpack -G DEB` in the build folder). The programs install
# themselves (src/apps); this file places the systemd units and the example configuration.
#
# The package installs under /usr, but the configuration belongs in /etc whatever prefix the
# build folder was configured with (its default, /usr/local, would put it in /usr/local/etc,
# where the units do not look): its destination is written out in full.
set(EDGE_CONFIG_DIR /etc/edge)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/systemd/plc_service.service
              ${CMAKE_CURRENT_LIST_DIR}/systemd/jetson_service.service
        DESTINATION lib/systemd/system)
# It may hold the OPC UA password: readable by root, the services' user, only.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ioconfig.example.json DESTINATION ${EDGE_CONFIG_DIR}
        RENAME ioconfig.json PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ioconfig.example.json DESTINATION share/doc/edge-services
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_PACKAGE_NAME "edge-services")
set(CPACK_PACKAGE_CONTACT "Edge services maintainers <maintainers@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PLC bridge and board monitor services for an industrial site")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
# Libraries found from the programs, plus what plc_service runs: `ip route` reads the subnet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser: the maintainer scripts create the services' system user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, adduser")
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  # The arm64 package of the cross build. dpkg-shlibdeps needs the target libraries installed
  # as packages, and the cross build only has them unpacked into a sysroot: the dependencies are
  # those it finds for the native package, built against the same Debian 12 libraries.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, adduser, libc6 (>= 2.36), libssl3 (>= 3.0.0)")
endif()
# The configuration is a conffile: an upgrade keeps the site's edited file instead of writing
# the example over it (and asks when both changed).
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/conffiles.in ${CMAKE_BINARY_DIR}/packaging/debian/conffiles @ONLY)
# The maintainer scripts follow Debian's conventions for systemd units: daemon-reload on install
# and removal, enabled units restarted on upgrade, units stopped on removal, enable links removed
# on purge. They honour DPKG_ROOT, so an installation into a folder touches nothing outside it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/debian/conffiles ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Without their debugging sections the programs are a few MiB instead of about 90.
set(CPACK_STRIP_FILES ON)
include(CPack)
