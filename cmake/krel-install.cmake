# Installation and packaging: the programs and tools in bin, the three static
# libraries and the public headers (under include/krel) for building against
# the core, a CMake package (find_package(krel CONFIG) gives krel::krel_core,
# krel::krel_sc and krel::krel_runtime), a pkg-config file, and a Debian
# package through CPack (`make package`).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KREL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/krel)
set(KREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/krel)

# The libraries name their headers by source directory; an installed
# consumer finds them all in one directory.
set_target_properties(krel_runtime PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
  "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/lib>;$<INSTALL_INTERFACE:${KREL_INSTALL_INCLUDEDIR}>")
foreach(lib IN ITEMS krel_sc krel_core)
  set_target_properties(${lib} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
    "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src>;$<INSTALL_INTERFACE:${KREL_INSTALL_INCLUDEDIR}>")
endforeach()
# The net wire's message modules, which the core links: their headers go
# under net/ beside the others.
set_target_properties(krel_net PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
  "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src/net>;$<INSTALL_INTERFACE:${KREL_INSTALL_INCLUDEDIR}/net>")

install(TARGETS pairprobe sealprobe krel-provision krel-check krel
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The unit of `systemctl enable --now krel@NAME`. Its ExecStart names
# /usr/bin/krel, where the Debian package puts the program.
install(FILES ${CMAKE_SOURCE_DIR}/systemd/krel@.service
        DESTINATION lib/systemd/system)
# krel_warnings carries only our warning flags; it is exported because the
# static libraries name it, and gives a consumer nothing.
install(TARGETS krel_runtime krel_sc krel_net krel_core krel_warnings EXPORT krelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
file(GLOB KREL_PUBLIC_HEADERS ${CMAKE_SOURCE_DIR}/lib/*.h ${CMAKE_SOURCE_DIR}/src/*.h)
install(FILES ${KREL_PUBLIC_HEADERS} DESTINATION ${KREL_INSTALL_INCLUDEDIR})
file(GLOB KREL_NET_HEADERS ${CMAKE_SOURCE_DIR}/src/net/*.h)
install(FILES ${KREL_NET_HEADERS} DESTINATION ${KREL_INSTALL_INCLUDEDIR}/net)

install(EXPORT krelTargets NAMESPACE krel:: DESTINATION ${KREL_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/krelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/krelConfig.cmake INSTALL_DESTINATION ${KREL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/krelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/krelConfig.cmake ${CMAKE_BINARY_DIR}/krelConfigVersion.cmake
        DESTINATION ${KREL_INSTALL_CMAKEDIR})

configure_file(${CMAKE_SOURCE_DIR}/cmake/krel.pc.in ${CMAKE_BINARY_DIR}/krel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/krel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# One Debian package: programs, tools, libraries and headers.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME krel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "core of an encrypted IP tunnel: krel (and its unit krel@.service), pairprobe, sealprobe, krel-provision, krel-check")
set(CPACK_PACKAGE_CONTACT "krel maintainers <krel@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# libcrypto for the secure channel; ip from iproute2 sets up TUN interfaces.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3 (>= 3.0), iproute2")
include(CPack)
