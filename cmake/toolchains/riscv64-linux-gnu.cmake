# Cross build for 64-bit RISC-V Linux with Debian's cross compiler.
# Debian has no riscv64 libraries, so Highway and GoogleTest come
# from a prefix that scripts/cross-build passes in CMAKE_PREFIX_PATH.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(qkp_cross_triple riscv64-linux-gnu)
set(qkp_qemu qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
