# Install rules, the CMake packages and the pkg-config files.  Included
# from the top level after every subdirectory, so every target exists here.
# The Debian packages are made from these install rules by debian/
# (`make deb`).
#
# Components:
#   runtime           libpwd_policy.so.0
#   development       pwd_policy.h, pwd_policy.hpp, the .so link,
#                     libpwd_policy.a, pwd_policy.pc, the CMake package,
#                     pwd_policy(3)
#   host_development  the host records tavo_types.h and the host seam
#                     pwd_policy_host.h
#   tools             pwd-policy-server, pwd-policy-client, their manual pages
#   tavo              libtavo.so.0 (our host support library)
#   tavo_development  tavo.h, tavo.hpp, the .so link, libtavo.a, tavo.pc,
#                     the CMake package `tavo` (targets tavo::tavo,
#                     tavo::tavo_static)
# A build without the platform (a device with its own host support library)
# has the first four only.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(NOT TARGET pwd_policy OR NOT TARGET pwd_policy_static)
  message(STATUS "packaging: the library targets are missing, no install rules")
  return()
endif()

set(PWD_POLICY_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pwd_policy)
set(PWD_POLICY_TAVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavo)
set(PWD_POLICY_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The systemd units' directory, under the prefix unless absolute (Debian
# 12 packages give /lib/systemd/system, as systemd.pc says).
set(PWD_POLICY_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Directory of the systemd system units, relative to the prefix or absolute")
set(PWD_POLICY_TEMPLATES ${CMAKE_CURRENT_LIST_DIR})

if(TARGET tavo AND TARGET tavo_static)
  set(PWD_POLICY_WITH_TAVO ON)
else()
  set(PWD_POLICY_WITH_TAVO OFF)
endif()

# Installed binaries find their libraries beside or above them, wherever the
# tree is installed (a temporary prefix, /usr/local, a Debian package).
file(RELATIVE_PATH pwd_policy_bin_to_lib
  /root/${CMAKE_INSTALL_BINDIR} /root/${CMAKE_INSTALL_LIBDIR})
set_target_properties(pwd_policy PROPERTIES INSTALL_RPATH "$ORIGIN")

# A library built with sanitizers cannot be loaded without their runtime, so
# the installed packages of such a build hand the link flag to consumers.
# A build without sanitizers adds nothing.
# The libraries are C++ inside: clang links the C++ part of the sanitizer
# runtime only when asked, and a C program's link does not ask.
set(PWD_POLICY_CONSUMER_LINK_FLAGS "")
if(PWD_POLICY_SANITIZE)
  set(pwd_policy_consumer_link_options -fsanitize=${PWD_POLICY_SANITIZE})
  set(pwd_policy_consumer_libs "")
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    list(APPEND pwd_policy_consumer_link_options -fsanitize-link-c++-runtime)
    set(pwd_policy_consumer_libs stdc++) # what that runtime part needs
  endif()
  list(JOIN pwd_policy_consumer_link_options " " PWD_POLICY_CONSUMER_LINK_FLAGS)
  foreach(lib ${pwd_policy_consumer_libs})
    string(APPEND PWD_POLICY_CONSUMER_LINK_FLAGS " -l${lib}")
  endforeach()
  foreach(lib pwd_policy pwd_policy_static tavo tavo_static)
    if(TARGET ${lib})
      target_link_options(${lib} INTERFACE
        "$<INSTALL_INTERFACE:${pwd_policy_consumer_link_options}>")
      if(pwd_policy_consumer_libs)
        set_property(TARGET ${lib} APPEND PROPERTY INTERFACE_LINK_LIBRARIES
          "$<INSTALL_INTERFACE:${pwd_policy_consumer_libs}>")
      endif()
    endif()
  endforeach()
endif()

# The host records and the host seam: what a host support library
# implements, tavo.h includes and pwd_policy.h needs (the records).  Their
# own component, so that both development packages depend on it and
# libtavo-dev builds a program without the library's.
install(FILES ${PROJECT_SOURCE_DIR}/include/tavo_types.h
              ${PROJECT_SOURCE_DIR}/include/pwd_policy_host.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT host_development)

# Whatever builds a shared library also archives its static twin (the same
# objects), so that `cmake --install` after a partial build such as
# `make demo` finds every file it installs.
foreach(lib pwd_policy tavo)
  if(TARGET ${lib} AND TARGET ${lib}_static)
    add_dependencies(${lib} ${lib}_static)
  endif()
endforeach()

# The libraries are C++ inside: their static forms bring the C++ runtime
# along, so that a C program (or a C-only CMake project) links them.
foreach(lib pwd_policy_static tavo_static)
  if(TARGET ${lib})
    target_link_libraries(${lib} INTERFACE stdc++)
  endif()
endforeach()

# ---- The platform: package `tavo` -------------------------------------

if(PWD_POLICY_WITH_TAVO)
  set_target_properties(tavo PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS tavo tavo_static EXPORT tavoTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT tavo NAMELINK_COMPONENT tavo_development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tavo_development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/platform/include/tavo.h
                ${PROJECT_SOURCE_DIR}/platform/include/tavo.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT tavo_development)
  install(EXPORT tavoTargets NAMESPACE tavo:: FILE tavoTargets.cmake
    DESTINATION ${PWD_POLICY_TAVO_CMAKE_DIR} COMPONENT tavo_development)
  configure_package_config_file(${PWD_POLICY_TEMPLATES}/tavoConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/tavoConfig.cmake
    INSTALL_DESTINATION ${PWD_POLICY_TAVO_CMAKE_DIR})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/packaging/tavoConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/tavoConfig.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/packaging/tavoConfigVersion.cmake
    DESTINATION ${PWD_POLICY_TAVO_CMAKE_DIR} COMPONENT tavo_development)
endif()

# ---- The library: package `pwd_policy` --------------------------------

install(TARGETS pwd_policy pwd_policy_static EXPORT pwd_policyTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/pwd_policy.h
              ${PROJECT_SOURCE_DIR}/include/pwd_policy.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT pwd_policyTargets NAMESPACE pwd_policy:: FILE pwd_policyTargets.cmake
  DESTINATION ${PWD_POLICY_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PWD_POLICY_TEMPLATES}/pwd_policyConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/pwd_policyConfig.cmake
  INSTALL_DESTINATION ${PWD_POLICY_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/packaging/pwd_policyConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/pwd_policyConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/packaging/pwd_policyConfigVersion.cmake
  DESTINATION ${PWD_POLICY_CMAKE_DIR} COMPONENT development)

# ---- pkg-config --------------------------------------------------------

# The .pc files name the prefix the tree is installed to, written at install
# time: `cmake --install --prefix DIR` gets DIR, a Debian package /usr, and
# pkg-config prints plain paths.  A tree unpacked elsewhere (a sysroot) is
# read with PKG_CONFIG_SYSROOT_DIR, as pkg-config intends.
# pwd_policy.pc requires tavo.pc, which carries the C++ runtime and the
# consumers' link flags once for both; without the platform it carries them
# itself.
set(pwd_policy_pc_consumer_flags "") # " -fsanitize=..." in a sanitizer build
if(NOT PWD_POLICY_CONSUMER_LINK_FLAGS STREQUAL "")
  set(pwd_policy_pc_consumer_flags " ${PWD_POLICY_CONSUMER_LINK_FLAGS}")
endif()
set(PWD_POLICY_TAVO_PC_LINK_FLAGS "${pwd_policy_pc_consumer_flags}")
# The C++ runtime once: a clang sanitizer build links it for everyone.
set(pwd_policy_pc_cxx_runtime "Libs.private: -lstdc++\n")
if(PWD_POLICY_CONSUMER_LINK_FLAGS MATCHES "(^| )-lstdc\\+\\+( |$)")
  set(pwd_policy_pc_cxx_runtime "")
endif()
set(PWD_POLICY_TAVO_PC_LIBS_PRIVATE "${pwd_policy_pc_cxx_runtime}")
set(pwd_policy_pc_modules pwd_policy:development)
if(PWD_POLICY_WITH_TAVO)
  set(PWD_POLICY_PC_REQUIRES "Requires: tavo\n")
  set(PWD_POLICY_PC_LINK_FLAGS "")
  set(PWD_POLICY_PC_LIBS_PRIVATE "")
  list(APPEND pwd_policy_pc_modules tavo:tavo_development)
else()
  set(PWD_POLICY_PC_REQUIRES "")
  set(PWD_POLICY_PC_LINK_FLAGS "${pwd_policy_pc_consumer_flags}")
  set(PWD_POLICY_PC_LIBS_PRIVATE "${pwd_policy_pc_cxx_runtime}")
endif()
foreach(module ${pwd_policy_pc_modules})
  string(REPLACE ":" ";" module ${module})
  list(GET module 0 name)
  list(GET module 1 component)
  # First the variables of this configuration; the paths are filled in by
  # the install script, which knows the prefix.
  foreach(var pwd_policy_pc_prefix pwd_policy_pc_full_libdir pwd_policy_pc_full_includedir)
    set(${var} "@${var}@")
  endforeach()
  configure_file(${PWD_POLICY_TEMPLATES}/${name}.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}.pc.in @ONLY)
  install(CODE "set(pwd_policy_pc_template \"${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}.pc.in\")
                set(pwd_policy_pc_libdir \"${CMAKE_INSTALL_LIBDIR}\")
                set(pwd_policy_pc_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
                set(pwd_policy_pc_dir \"${PWD_POLICY_PKGCONFIG_DIR}\")
                set(pwd_policy_pc_name \"${name}\")" COMPONENT ${component})
  install(SCRIPT ${PWD_POLICY_TEMPLATES}/install_pc.cmake COMPONENT ${component})
endforeach()

# ---- The tools ----------------------------------------------------------

if(TARGET pwd-policy-server AND TARGET pwd-policy-client)
  set_target_properties(pwd-policy-server pwd-policy-client PROPERTIES
    INSTALL_RPATH "$ORIGIN/${pwd_policy_bin_to_lib}")
  install(TARGETS pwd-policy-server pwd-policy-client
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(CODE "set(pwd_policy_unit_dir \"${PROJECT_SOURCE_DIR}/tools/systemd\")
                set(pwd_policy_bindir \"${CMAKE_INSTALL_BINDIR}\")
                set(pwd_policy_system_unit_dir \"${PWD_POLICY_SYSTEMD_UNIT_DIR}\")
                set(PWD_POLICY_SERVICE_DIR \"${PWD_POLICY_SERVICE_DIR}\")" COMPONENT tools)
  install(SCRIPT ${PROJECT_SOURCE_DIR}/tools/systemd/install_units.cmake COMPONENT tools)
endif()
