# Writes one pkg-config file at install time, when the prefix is known
# (`cmake --install --prefix DIR` sets it here, not at configure time), so
# that the file names plain, normalised paths.
# Set by the install rule: pwd_policy_pc_template, pwd_policy_pc_libdir,
# pwd_policy_pc_includedir, pwd_policy_pc_dir, pwd_policy_pc_name.
cmake_path(NORMAL_PATH CMAKE_INSTALL_PREFIX OUTPUT_VARIABLE pwd_policy_pc_prefix)
string(REGEX REPLACE "(.)/$" "\\1" pwd_policy_pc_prefix "${pwd_policy_pc_prefix}")
foreach(kind libdir includedir)
  set(dir "${pwd_policy_pc_${kind}}")
  if(IS_ABSOLUTE "${dir}")
    cmake_path(NORMAL_PATH dir OUTPUT_VARIABLE pwd_policy_pc_full_${kind})
  else()
    cmake_path(NORMAL_PATH dir)
    string(REGEX REPLACE "/$" "" dir "${dir}")
    set(pwd_policy_pc_full_${kind} "\${prefix}/${dir}")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/install_destination.cmake)
pwd_policy_install_destination("${pwd_policy_pc_dir}" dest)
message(STATUS "Installing: ${dest}/${pwd_policy_pc_name}.pc")
configure_file("${pwd_policy_pc_template}" "${dest}/${pwd_policy_pc_name}.pc" @ONLY)
