# Writes the systemd units for the prefix being installed to, at install
# time: ExecStart names the server where this install puts it (cpack
# installs to /usr whatever the build was configured for).
# Set by the install rule: pwd_policy_unit_dir, pwd_policy_bindir.
set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${pwd_policy_bindir}")
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(MAKE_DIRECTORY "${dest}")
foreach(unit pwd-policy.service pwd-policy.socket)
  message(STATUS "Installing: ${dest}/${unit}")
  configure_file("${pwd_policy_unit_dir}/${unit}.in" "${dest}/${unit}" @ONLY)
endforeach()
