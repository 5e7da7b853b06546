# Cross build for 64-bit RISC-V Linux with Debian's cross compiler.
# Debian has no riscv64 libraries, so Highway and GoogleTest come
# from a prefix that scripts/cross-build passes in CMAKE_PREFIX_PATH.
#
# Tests run under qemu-user with the cross compiler's glibc alone: its loader
# (-L) and its libraries first on the search path. Mixing that loader with
# a multiarch libc6 found through the host's ld.so.cache runs two glibc
# builds in one process, which breaks pthread_create.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_C_COMPILER riscv64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER riscv64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/riscv64-linux-gnu /usr/lib/riscv64-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE riscv64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR
  qemu-riscv64 -L /usr/riscv64-linux-gnu -E LD_LIBRARY_PATH=/usr/riscv64-linux-gnu/lib)
