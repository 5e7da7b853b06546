# Cross build for IBM Z (big-endian) Linux with Debian's cross compiler.
# Highway and GoogleTest come from Debian's s390x multiarch packages.
#
# Tests run under qemu-user with the cross compiler's glibc alone: its loader
# (-L) and its libraries first on the search path. Mixing that loader with
# a multiarch libc6 found through the host's ld.so.cache runs two glibc
# builds in one process, which breaks pthread_create.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu /usr/lib/s390x-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR
  qemu-s390x -L /usr/s390x-linux-gnu -E LD_LIBRARY_PATH=/usr/s390x-linux-gnu/lib)
