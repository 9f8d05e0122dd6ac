# Where an install puts things, laid out as a distribution's package expects.

# The shared libraries' SONAMEs carry this number (libdsplatform.so.0): raise
# it with any change that breaks programs built against an earlier install.
set(DIRSENTRY_ABI_VERSION 0)

# Installed headers keep to a folder of the project's own, under which the
# project's <platform/...> and <host/...> names stay as they are in the tree.
set(DIRSENTRY_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/dirsentry)

# Libraries carry no RUNPATH. A program or the plug-in finds this project's
# libraries from its own folder, so an install can be moved (or unpacked
# into a scratch root) as a whole.
function(dirsentry_find_libraries_from target install_dir)
  file(RELATIVE_PATH to_libdir /prefix/${install_dir} /prefix/${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" to_libdir ${to_libdir})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libdir}")
endfunction()

# The systemd unit goes where systemd's own package says when installing
# into systemd's prefix; anywhere else (/usr/local, a scratch prefix), or
# without systemd's .pc file, it stays under the prefix, in a folder systemd
# also reads.
find_package(PkgConfig REQUIRED)
set(dirsentry_unit_dir lib/systemd/system)
pkg_check_modules(SYSTEMD QUIET systemd)
if(SYSTEMD_FOUND)
  pkg_get_variable(systemd_prefix systemd prefix)
  pkg_get_variable(systemd_unit_dir systemd systemdsystemunitdir)
  if(systemd_unit_dir AND CMAKE_INSTALL_PREFIX STREQUAL systemd_prefix)
    set(dirsentry_unit_dir ${systemd_unit_dir})
  endif()
endif()
set(DIRSENTRY_SYSTEMD_UNITDIR ${dirsentry_unit_dir} CACHE PATH
  "Folder for the service's systemd unit (relative: under the install prefix)")

# The configuration folder. For /usr, GNUInstallDirs puts it outside the
# prefix, in /etc, which only its full form says; under the prefix the
# relative form keeps the install movable. The service reads the full form.
string(FIND "${CMAKE_INSTALL_FULL_SYSCONFDIR}/" "${CMAKE_INSTALL_PREFIX}/" sysconfdir_in_prefix)
if(sysconfdir_in_prefix EQUAL 0)
  set(DIRSENTRY_INSTALL_SYSCONFDIR ${CMAKE_INSTALL_SYSCONFDIR})
else()
  set(DIRSENTRY_INSTALL_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
endif()

# Manual pages are installed compressed, as man reads them and a
# distribution's policy asks; -n keeps the archive free of a timestamp.
find_program(DIRSENTRY_GZIP gzip REQUIRED)
function(dirsentry_install_manual target page section)
  get_filename_component(name ${page} NAME)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${DIRSENTRY_GZIP} -9nc ${page} > ${compressed}
    DEPENDS ${page} VERBATIM)
  add_custom_target(${target}_manual ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tools)
endfunction()
