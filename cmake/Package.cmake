# The Debian package "ternwatch" (cpack -G DEB in a build tree configured
# with -DCMAKE_INSTALL_PREFIX=/usr): both programs, the systemd units, the
# example configuration as a conffile, the manual pages and the copyright.
# The package installs what "cmake --install" installs, at the same paths,
# so the units' ExecStart= lines point at the packaged programs.
set(TW_PACKAGE_MAINTAINER "The Ternwatch developers <ternwatch@example.org>" CACHE STRING
  "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ternwatch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT ${TW_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TW_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "defends a host against TCP port scans")
# The summary is the first line of the package's description; this is
# the rest (cpack indents each line, "." stands for an empty line).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Ternwatch captures on one network device, counts TCP connection attempts
per IPv4 source address and, once an address exceeds the configured limit,
blocks it with iptables: its packets are dropped for the block duration and
all of its TCP ports are redirected to local port 9999.
.
ternbell answers every connection on port 9999 with a fixed warning banner.")
# The libraries come from dpkg-shlibdeps; the daemon runs "sudo iptables".
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "sudo, iptables")
# The nftables sets backend (firewall: nftables) talks to the kernel itself
# through the libraries dpkg-shlibdeps finds; nft is recommended for the
# operator, to list and edit the daemon's table.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nftables")

# Every file under /etc in a Debian package is a conffile: dpkg keeps the
# operator's edits on upgrade.
set(tw_conffiles ${PROJECT_BINARY_DIR}/package/conffiles)
file(WRITE ${tw_conffiles} "${TW_CONFIG_DIR_RESOLVED}/config.yaml.example\n")
# postinst: the capture reader's user, from the sysusers.d entry.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${tw_conffiles} ${PROJECT_SOURCE_DIR}/cmake/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
