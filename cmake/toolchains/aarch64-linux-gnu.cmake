# Cross build for 64-bit Arm Linux with Debian's cross compiler.
# Highway and GoogleTest come from Debian's arm64 multiarch packages.
#
# Tests run under qemu-user with the cross compiler's glibc alone: its loader
# (-L) and its libraries first on the search path. Mixing that loader with
# a multiarch libc6 found through the host's ld.so.cache runs two glibc
# builds in one process, which breaks pthread_create.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR
  qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
