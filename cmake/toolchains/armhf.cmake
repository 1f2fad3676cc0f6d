# 32-bit ARM, hard float (Debian armhf).  Use: cmake --preset cross-armhf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PWD_POLICY_CROSS_TRIPLET arm-linux-gnueabihf)
set(PWD_POLICY_CROSS_QEMU_CPU arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
