# 64-bit ARM (Debian arm64).  Use: cmake --preset cross-arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PWD_POLICY_CROSS_TRIPLET aarch64-linux-gnu)
set(PWD_POLICY_CROSS_QEMU_CPU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
