# Debian packages, one per install component: `cpack -G DEB` in the build
# tree.  CPack is only configured here; nothing at configure time needs the
# dpkg tools, so a machine without them still configures and builds.

option(PWD_POLICY_PACKAGING "Configure CPack (Debian packages, archives)" ON)
if(NOT PWD_POLICY_PACKAGING)
  return()
endif()

find_program(PWD_POLICY_DPKG_DEB dpkg-deb)
mark_as_advanced(PWD_POLICY_DPKG_DEB)
if(PWD_POLICY_DPKG_DEB)
  set(CPACK_GENERATOR DEB)
else()
  set(CPACK_GENERATOR TGZ)
endif()

set(CPACK_PACKAGE_NAME pwd-policy)
set(CPACK_PACKAGE_VENDOR "pwd_policy")
set(CPACK_PACKAGE_CONTACT "pwd_policy maintainers <pwd-policy@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Framed request/reply channel to the password-policy service over a local socket")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${pwd_policy_installed_components})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Every dependency is stated here.  dpkg-shlibdeps cannot resolve our own
# libraries across the packages of one cpack run, so it stays off; the
# system libraries the binaries link are listed plainly.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(pwd_policy_system_deps "libc6, libstdc++6, libgcc-s1")

set(pwd_policy_deb_version "${PROJECT_VERSION}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libpwd-policy0)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libpwd-policy-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME pwd-policy-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TAVO_PACKAGE_NAME libtavo0)
set(CPACK_DEBIAN_TAVO_DEVELOPMENT_PACKAGE_NAME libtavo-dev)
set(CPACK_DEBIAN_TAVO_DEVELOPMENT_PACKAGE_SECTION libdevel)

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "pwd_policy shared library")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "pwd_policy development files: C and C++ headers, static library, pkg-config and CMake package")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "pwd_policy tools: the reference server pwd-policy-server and pwd-policy-client")
set(CPACK_COMPONENT_TAVO_DESCRIPTION "tavo host support library of pwd_policy")
set(CPACK_COMPONENT_TAVO_DEVELOPMENT_DESCRIPTION
  "tavo development files: tavo.h, tavo.hpp, static library, pkg-config and CMake package")

# The packages' dependencies on each other, exact versions: the libraries
# share their records by value.
set(pwd_policy_dep_runtime "libpwd-policy0 (= ${pwd_policy_deb_version})")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${pwd_policy_system_deps}")
set(CPACK_DEBIAN_TAVO_PACKAGE_DEPENDS "${pwd_policy_system_deps}")
set(pwd_policy_dep_tavo "libtavo0 (= ${pwd_policy_deb_version})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${pwd_policy_dep_runtime}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${pwd_policy_dep_runtime}, ${pwd_policy_system_deps}")
if(PWD_POLICY_WITH_TAVO)
  string(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS ", ${pwd_policy_dep_tavo}")
  # pwd_policy.pc and the CMake package of this build need tavo's.
  string(APPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    ", libtavo-dev (= ${pwd_policy_deb_version})")
  string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", ${pwd_policy_dep_tavo}")
  # tavo.h includes tavo_types.h from libpwd-policy-dev; a hard dependency
  # back would make the two development packages a cycle.
  set(CPACK_DEBIAN_TAVO_DEVELOPMENT_PACKAGE_DEPENDS "${pwd_policy_dep_tavo}")
  set(CPACK_DEBIAN_TAVO_DEVELOPMENT_PACKAGE_RECOMMENDS
    "libpwd-policy-dev (= ${pwd_policy_deb_version})")
endif()

include(CPack)
