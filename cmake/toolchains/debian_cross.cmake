# What every Debian cross build shares.  An architecture's toolchain file
# names its GNU triplet and CPU, then includes this file:
#   set(PWD_POLICY_CROSS_TRIPLET arm-linux-gnueabihf)
#   set(PWD_POLICY_CROSS_QEMU_CPU arm)
#   set(CMAKE_SYSTEM_PROCESSOR arm)
# The compilers come from crossbuild-essential-<arch>, the target's
# libraries (GoogleTest) from its multiarch packages in /usr/lib/<triplet>,
# and the programs built run under qemu-user with the target's C library
# from /usr/<triplet>.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${PWD_POLICY_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PWD_POLICY_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PWD_POLICY_CROSS_TRIPLET})

# The cross C library lives under /usr/<triplet>; everything else of the
# target is multiarch under the usual prefixes, which CMake searches in
# lib/<triplet> because CMAKE_LIBRARY_ARCHITECTURE says so.  Programs
# (scdoc, gzip, nm) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${PWD_POLICY_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config answers for the target, never with the build machine's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${PWD_POLICY_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# ctest and GoogleTest's discovery start the target's programs through this.
# Programs the tests start themselves go through binfmt_misc, which finds
# the C library through /etc/qemu-binfmt/<cpu> (tools/cross/prepare_host.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${PWD_POLICY_CROSS_QEMU_CPU} -L /usr/${PWD_POLICY_CROSS_TRIPLET})
