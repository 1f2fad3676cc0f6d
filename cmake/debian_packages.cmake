# Debian packages, one per install component: `cpack -G DEB` in the build
# tree.  CPack is only configured here; nothing at configure time needs the
# dpkg tools, so a machine without them still configures and builds.
#
# Each package carries what Debian policy asks of it: a copyright file and
# a changelog in /usr/share/doc/<package>, stripped binaries (the debug
# symbols go to -dbgsym packages), shlibs, symbols and an ldconfig trigger
# for the shared libraries, dependencies found by dpkg-shlibdeps, and a
# maintainer who can be reached: PWD_POLICY_PACKAGE_MAINTAINER, by default
# from Debian's DEBFULLNAME and DEBEMAIL.

option(PWD_POLICY_PACKAGING "Configure CPack (Debian packages, archives)" ON)
if(NOT PWD_POLICY_PACKAGING)
  return()
endif()

find_program(PWD_POLICY_DPKG_DEB dpkg-deb)
find_program(PWD_POLICY_GZIP gzip)
# binutils' nm: it shows symbol versions (llvm-nm, clang's CMAKE_NM, does not).
find_program(PWD_POLICY_BINUTILS_NM nm)
mark_as_advanced(PWD_POLICY_DPKG_DEB PWD_POLICY_GZIP PWD_POLICY_BINUTILS_NM)
if(PWD_POLICY_DPKG_DEB)
  set(CPACK_GENERATOR DEB)
else()
  set(CPACK_GENERATOR TGZ)
endif()

# The Maintainer field and the changelog's signature.
if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  if(DEFINED ENV{DEBFULLNAME} AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
    set(pwd_policy_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    set(pwd_policy_default_maintainer "$ENV{DEBEMAIL}")
  endif()
else()
  set(pwd_policy_default_maintainer "pwd_policy maintainers <pwd-policy@example.org>")
endif()
set(PWD_POLICY_PACKAGE_MAINTAINER "${pwd_policy_default_maintainer}" CACHE STRING
  "Maintainer of the Debian packages, \"Name <address>\"")
if(NOT PWD_POLICY_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "PWD_POLICY_PACKAGE_MAINTAINER is '${PWD_POLICY_PACKAGE_MAINTAINER}': "
    "give it as \"Name <user@domain>\"")
endif()
if(PWD_POLICY_PACKAGE_MAINTAINER MATCHES "@example\\.org>$")
  message(STATUS "packaging: maintainer is the placeholder ${PWD_POLICY_PACKAGE_MAINTAINER}; "
    "set PWD_POLICY_PACKAGE_MAINTAINER (or DEBFULLNAME and DEBEMAIL) for packages you ship")
endif()

set(CPACK_PACKAGE_NAME pwd-policy)
set(CPACK_PACKAGE_VENDOR "pwd_policy")
set(CPACK_PACKAGE_CONTACT "${PWD_POLICY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Framed request/reply channel to the password-policy service over a local socket")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${pwd_policy_installed_components})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Binaries are stripped; their debug information goes to -dbgsym packages.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
if(PWD_POLICY_DPKG_DEB)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/fix_dbgsym.cmake)
endif()
# dpkg-shlibdeps finds the system libraries the binaries need, with their
# versions.  Our own libraries, which no installed package provides yet,
# are looked up in the build tree and depended on by name below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(pwd_policy_deb_version "${PROJECT_VERSION}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libpwd-policy0)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libpwd-policy-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_HOST_DEVELOPMENT_PACKAGE_NAME libpwd-policy-host-dev)
set(CPACK_DEBIAN_HOST_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_HOST_DEVELOPMENT_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME pwd-policy-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TAVO_PACKAGE_NAME libtavo0)
set(CPACK_DEBIAN_TAVO_DEVELOPMENT_PACKAGE_NAME libtavo-dev)
set(CPACK_DEBIAN_TAVO_DEVELOPMENT_PACKAGE_SECTION libdevel)

# Debian's Description: a synopsis, then the extended text, lines of at
# most 80 characters.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "pwd_policy shared library\n\
The library gives processes on one device a framed request/reply channel to\n\
the password-policy service over a local stream socket, driven by the host's\n\
event loop.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "pwd_policy development files\n\
C and C++ headers, the static library, the pkg-config module, the CMake\n\
package and the pwd_policy(3) manual page.")
set(CPACK_COMPONENT_HOST_DEVELOPMENT_DESCRIPTION
  "pwd_policy host interface headers\n\
tavo_types.h, the host records pwd_policy shares with its host support\n\
library, and pwd_policy_host.h, the operations such a library implements.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "pwd_policy tools: reference server and client\n\
pwd-policy-server, the reference password-policy server, and\n\
pwd-policy-client, which sends it configuration-information messages.")
set(CPACK_COMPONENT_TAVO_DESCRIPTION
  "tavo host support library of pwd_policy\n\
An epoll event loop with timers, a Unix-socket message transport, containers\n\
and a logger: the host support library pwd_policy runs on.")
set(CPACK_COMPONENT_TAVO_DEVELOPMENT_DESCRIPTION
  "tavo development files\n\
tavo.h, tavo.hpp, the static library, the pkg-config module and the CMake\n\
package.")

# The packages' dependencies on each other, exact versions: the libraries
# share their records by value.  The system libraries come from
# dpkg-shlibdeps.
set(pwd_policy_dep_runtime "libpwd-policy0 (= ${pwd_policy_deb_version})")
set(pwd_policy_dep_tavo "libtavo0 (= ${pwd_policy_deb_version})")
set(pwd_policy_dep_host_dev "libpwd-policy-host-dev (= ${pwd_policy_deb_version})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${pwd_policy_dep_runtime}, ${pwd_policy_dep_host_dev}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${pwd_policy_dep_runtime}")
if(PWD_POLICY_WITH_TAVO)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${pwd_policy_dep_tavo}")
  # pwd_policy.pc and the CMake package of this build need tavo's.
  string(APPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    ", libtavo-dev (= ${pwd_policy_deb_version})")
  string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", ${pwd_policy_dep_tavo}")
  set(CPACK_DEBIAN_TAVO_DEVELOPMENT_PACKAGE_DEPENDS
    "${pwd_policy_dep_tavo}, ${pwd_policy_dep_host_dev}")
endif()

# ---- Files of every package -------------------------------------------

set(pwd_policy_deb_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging/debian)
set(pwd_policy_deb_sources ${CMAKE_CURRENT_LIST_DIR}/debian)

file(STRINGS ${pwd_policy_deb_sources}/changelog pwd_policy_changelog_top LIMIT_COUNT 1)
if(NOT pwd_policy_changelog_top MATCHES "^pwd-policy \\(${PROJECT_VERSION}\\) ")
  message(WARNING "cmake/debian/changelog does not begin with version ${PROJECT_VERSION}: "
    "add an entry for it")
endif()
configure_file(${pwd_policy_deb_sources}/changelog ${pwd_policy_deb_dir}/changelog @ONLY)
configure_file(${pwd_policy_deb_sources}/copyright.in ${pwd_policy_deb_dir}/copyright @ONLY)

set(pwd_policy_deb_outputs)
if(PWD_POLICY_GZIP)
  add_custom_command(OUTPUT ${pwd_policy_deb_dir}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -DGZIP=${PWD_POLICY_GZIP} -DSRC=${pwd_policy_deb_dir}/changelog
            -DOUT=${pwd_policy_deb_dir}/changelog.gz -P ${pwd_policy_deb_sources}/compress.cmake
    DEPENDS ${pwd_policy_deb_dir}/changelog ${pwd_policy_deb_sources}/compress.cmake
    VERBATIM)
  # Installed with every package: whatever builds a library renders it, so
  # that `cmake --install` after a partial build finds it.
  add_custom_target(debian_changelog ALL DEPENDS ${pwd_policy_deb_dir}/changelog.gz)
  foreach(lib pwd_policy tavo)
    if(TARGET ${lib})
      add_dependencies(${lib} debian_changelog)
    endif()
  endforeach()
endif()

# component;package name;shared library target (or -)
set(pwd_policy_deb_packages
  runtime:libpwd-policy0:pwd_policy
  development:libpwd-policy-dev:-
  host_development:libpwd-policy-host-dev:-
  tools:pwd-policy-tools:-)
if(PWD_POLICY_WITH_TAVO)
  list(APPEND pwd_policy_deb_packages tavo:libtavo0:tavo tavo_development:libtavo-dev:-)
endif()
foreach(entry ${pwd_policy_deb_packages})
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  list(GET entry 2 library)
  if(NOT component IN_LIST pwd_policy_installed_components)
    continue()
  endif()
  install(FILES ${pwd_policy_deb_dir}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  if(PWD_POLICY_GZIP)
    install(FILES ${pwd_policy_deb_dir}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endif()
  if(NOT library STREQUAL "-" AND PWD_POLICY_BINUTILS_NM)
    # Control files of a shared library package: the symbols it exports and
    # the trigger that runs ldconfig once the package is unpacked.
    set(control ${pwd_policy_deb_dir}/${package})
    add_custom_command(OUTPUT ${control}/symbols
      COMMAND ${CMAKE_COMMAND} -DNM=${PWD_POLICY_BINUTILS_NM} -DLIB=$<TARGET_FILE:${library}>
              -DSONAME=$<TARGET_SONAME_FILE_NAME:${library}> -DPACKAGE=${package}
              -DVERSION=${pwd_policy_deb_version} -DOUT=${control}/symbols
              -P ${pwd_policy_deb_sources}/write_symbols.cmake
      DEPENDS ${library} ${pwd_policy_deb_sources}/write_symbols.cmake
      VERBATIM)
    file(WRITE ${control}/triggers "activate-noawait ldconfig\n")
    list(APPEND pwd_policy_deb_outputs ${control}/symbols)
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${control}/symbols ${control}/triggers)
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  endif()
endforeach()
add_custom_target(debian_control_files ALL DEPENDS ${pwd_policy_deb_outputs})

include(CPack)
