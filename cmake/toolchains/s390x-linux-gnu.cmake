# Cross build for IBM Z (big-endian) Linux with Debian's cross compiler.
# Highway and GoogleTest come from Debian's s390x multiarch packages.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(qkp_cross_triple s390x-linux-gnu)
set(qkp_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
