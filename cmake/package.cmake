# The Debian package of the install (scripts/package builds it with the
# package preset: prefix /usr, configuration in /etc).
find_package(ICU REQUIRED COMPONENTS uc)
string(REGEX MATCH "^[0-9]+" icu_major ${ICU_VERSION})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dirsentry)
# Whoever publishes the packages sets this (scripts/package: from DEBFULLNAME
# and DEBEMAIL).
set(CPACK_PACKAGE_CONTACT "dirsentry maintainers <dirsentry@localhost>" CACHE STRING
  "The package's Maintainer field")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps names the libraries everything links; ICU it cannot see,
# since normalization loads it by name on first need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries, for dpkg-shlibdeps to resolve the programs' needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
# Programs built against the libraries depend on this version or a later one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# One package a job, as a distribution lays them out: each shared library in
# a package named after its SONAME, what building against them needs in a
# -dev package, and the programs and the plug-in in dirsentry itself.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools platform_library host_library development)
set(dirsentry_debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(dirsentry_exact "(= ${PROJECT_VERSION})")

# Every package's synopsis is the project's description; the text below it
# says what the package holds.
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME dirsentry)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION [=[dirsentry tells a program which folders changed, from inside its own
process. This package holds the plug-in, the dirsentry command line, which
prints the changes in a folder tree or runs a command on them, and
dirsentryd, a journal service that keeps the change history across
restarts.]=])
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libdsplatform${DIRSENTRY_ABI_VERSION} ${dirsentry_exact}, \
libdshost${DIRSENTRY_ABI_VERSION} ${dirsentry_exact}, libicu${icu_major}")
# An edited configuration survives upgrades; the maintainer scripts enable,
# stop and purge the service.
set(dirsentry_conffiles ${CMAKE_BINARY_DIR}/debian/conffiles)
file(WRITE ${dirsentry_conffiles} "${CMAKE_INSTALL_FULL_SYSCONFDIR}/dirsentry/dirsentryd.conf\n")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${dirsentry_conffiles}
  ${dirsentry_debian}/postinst ${dirsentry_debian}/prerm ${dirsentry_debian}/postrm)

# The libraries: dpkg's trigger refreshes the linker's cache.
set(dirsentry_library_scripts ${CMAKE_BINARY_DIR}/debian/library)
foreach(script postinst postrm)
  configure_file(${dirsentry_debian}/library-maintscript ${dirsentry_library_scripts}/${script} COPYONLY)
endforeach()
foreach(library platform host)
  string(TOUPPER ${library} component)
  set(CPACK_DEBIAN_${component}_LIBRARY_PACKAGE_NAME libds${library}${DIRSENTRY_ABI_VERSION})
  set(CPACK_DEBIAN_${component}_LIBRARY_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_${component}_LIBRARY_PACKAGE_CONTROL_EXTRA ${dirsentry_debian}/triggers
    ${dirsentry_library_scripts}/postinst ${dirsentry_library_scripts}/postrm)
endforeach()
set(CPACK_DEBIAN_PLATFORM_LIBRARY_DESCRIPTION [=[The platform library of dirsentry: event streams, run loops and dispatch
queues with the desktop event service's interface, built on fanotify and
inotify, so that programs written for that service build here unchanged.]=])
set(CPACK_DEBIAN_HOST_LIBRARY_DESCRIPTION [=[The host runtime of dirsentry: it loads plug-ins, registers their classes
and makes their objects, for hosts of the object interface that the
dirsentry plug-in targets.]=])

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME dirsentry-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libdsplatform${DIRSENTRY_ABI_VERSION} ${dirsentry_exact}, \
libdshost${DIRSENTRY_ABI_VERSION} ${dirsentry_exact}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION [=[Headers and pkg-config files to build programs against the file-system
event stream library (libdsplatform) and hosts against the host runtime
(libdshost).]=])

# The documents every package carries.
configure_file(${dirsentry_debian}/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND ${DIRSENTRY_GZIP} -9nc ${CMAKE_BINARY_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(dirsentry_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz ${dirsentry_debian}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()
include(CPack)
