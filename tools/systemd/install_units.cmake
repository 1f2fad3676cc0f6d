# Writes the systemd units for the prefix being installed to, at install
# time: ExecStart names the server where this install puts it.
# Set by the install rule: pwd_policy_unit_dir, pwd_policy_bindir,
# pwd_policy_system_unit_dir (relative to the prefix, or absolute).
set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${pwd_policy_bindir}")
if(IS_ABSOLUTE "${pwd_policy_system_unit_dir}")
  set(dest "$ENV{DESTDIR}${pwd_policy_system_unit_dir}")
else()
  set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${pwd_policy_system_unit_dir}")
endif()
file(MAKE_DIRECTORY "${dest}")
foreach(unit pwd-policy.service pwd-policy.socket)
  message(STATUS "Installing: ${dest}/${unit}")
  configure_file("${pwd_policy_unit_dir}/${unit}.in" "${dest}/${unit}" @ONLY)
endforeach()
