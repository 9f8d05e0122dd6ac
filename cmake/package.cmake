# The Debian package of the install (scripts/package builds it with the
# package preset: prefix /usr, configuration in /etc).
find_package(ICU REQUIRED COMPONENTS uc)
string(REGEX MATCH "^[0-9]+" icu_major ${ICU_VERSION})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dirsentry)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}: plug-in, command line and journal service")
set(CPACK_PACKAGE_CONTACT "dirsentry maintainers <dirsentry@localhost>" CACHE STRING
  "The package's Maintainer field")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# dpkg-shlibdeps names the libraries everything links; ICU it cannot see,
# since normalization loads it by name on first need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libicu${icu_major}")
# The package's own libraries, for dpkg-shlibdeps to resolve the programs' needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
# An edited configuration survives upgrades.
set(dirsentry_conffiles ${CMAKE_BINARY_DIR}/debian/conffiles)
file(WRITE ${dirsentry_conffiles} "${CMAKE_INSTALL_FULL_SYSCONFDIR}/dirsentry/dirsentryd.conf\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${dirsentry_conffiles})
include(CPack)
