# Shared by the Linux cross toolchain files: Debian's cross compiler for
# qkp_cross_triple, its multiarch libraries, and qemu-user (qkp_qemu) to
# run the tests.
#
# Tests run under qemu-user with the cross compiler's glibc alone: its loader
# (-L) and its libraries first on the search path. Mixing that loader with
# a multiarch libc6 found through the host's ld.so.cache runs two glibc
# builds in one process, which breaks pthread_create.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${qkp_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${qkp_cross_triple}-g++)
set(CMAKE_FIND_ROOT_PATH
  /usr/${qkp_cross_triple} /usr/lib/${qkp_cross_triple})
set(CMAKE_LIBRARY_ARCHITECTURE ${qkp_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${qkp_qemu} -L /usr/${qkp_cross_triple}
  -E LD_LIBRARY_PATH=/usr/${qkp_cross_triple}/lib)
