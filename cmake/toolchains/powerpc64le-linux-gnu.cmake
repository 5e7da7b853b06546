# Cross build for 64-bit little-endian POWER Linux with Debian's cross compiler.
# Highway and GoogleTest come from Debian's ppc64el multiarch packages.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(qkp_cross_triple powerpc64le-linux-gnu)
set(qkp_qemu qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
