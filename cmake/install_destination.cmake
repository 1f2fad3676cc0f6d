# pwd_policy_install_destination(DIR OUT): where an install script writes
# into DIR (relative to the prefix, or absolute), DESTDIR in front.
function(pwd_policy_install_destination dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "$ENV{DESTDIR}${dir}" PARENT_SCOPE)
  else()
    set(${out} "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
