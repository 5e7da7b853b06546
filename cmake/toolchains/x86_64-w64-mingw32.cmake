# Cross build for 64-bit Windows with Debian's mingw-w64 compiler (posix
# threads, which libgomp needs). Debian has no Highway or GoogleTest for it:
# scripts/cross-build builds both into a prefix passed in CMAKE_PREFIX_PATH.
# Tests run under wine, with every DLL they load beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Each program runs through wine-run, which bounds how long a program may
# linger after it has reported.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
