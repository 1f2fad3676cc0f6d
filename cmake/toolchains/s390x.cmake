# 64-bit IBM Z, big-endian (Debian s390x).  Use: cmake --preset cross-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(PWD_POLICY_CROSS_TRIPLET s390x-linux-gnu)
set(PWD_POLICY_CROSS_QEMU_CPU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
