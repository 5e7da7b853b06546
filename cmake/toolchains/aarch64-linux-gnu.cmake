# Cross build for 64-bit Arm Linux with Debian's cross compiler.
# Highway and GoogleTest come from Debian's arm64 multiarch packages.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(qkp_cross_triple aarch64-linux-gnu)
set(qkp_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
