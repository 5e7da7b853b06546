# Cross build for 64-bit little-endian POWER Linux with Debian's cross compiler.
# Highway and GoogleTest come from Debian's ppc64el multiarch packages.
#
# Tests run under qemu-user with the cross compiler's glibc alone: its loader
# (-L) and its libraries first on the search path. Mixing that loader with
# a multiarch libc6 found through the host's ld.so.cache runs two glibc
# builds in one process, which breaks pthread_create.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CMAKE_C_COMPILER powerpc64le-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc64le-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/powerpc64le-linux-gnu /usr/lib/powerpc64le-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE powerpc64le-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR
  qemu-ppc64le -L /usr/powerpc64le-linux-gnu -E LD_LIBRARY_PATH=/usr/powerpc64le-linux-gnu/lib)
