# Writes the systemd units for the prefix being installed to, at install
# time: ExecStart names the server where this install puts it.
# Set by the install rule: pwd_policy_unit_dir, pwd_policy_bindir,
# pwd_policy_system_unit_dir (relative to the prefix, or absolute).
set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${pwd_policy_bindir}")
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/install_destination.cmake)
pwd_policy_install_destination("${pwd_policy_system_unit_dir}" dest)
file(MAKE_DIRECTORY "${dest}")
foreach(unit pwd-policy.service pwd-policy.socket)
  message(STATUS "Installing: ${dest}/${unit}")
  configure_file("${pwd_policy_unit_dir}/${unit}.in" "${dest}/${unit}" @ONLY)
endforeach()
