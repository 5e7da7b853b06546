# The runtime DLLs that a Windows (mingw-w64) module loads: OpenMP, C++,
# GCC, threads and Highway. One list for the build tree, where they are
# copied beside the module so that its tests run under wine, for the
# install folder and for the test that checks that folder.
#   QKP_WINDOWS_RUNTIME_DLLS       their paths (Highway's as a generator
#                                  expression)
#   QKP_WINDOWS_RUNTIME_DLL_NAMES  their file names, the same way
set(qkp_compiler_dll_names
  libgomp-1.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
set(QKP_WINDOWS_RUNTIME_DLLS "")
foreach(dll IN LISTS qkp_compiler_dll_names)
  # Where the compiler itself finds them.
  execute_process(
    COMMAND "${CMAKE_CXX_COMPILER}" "-print-file-name=${dll}"
    OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
  endif()
  list(APPEND QKP_WINDOWS_RUNTIME_DLLS "${dll_path}")
endforeach()
list(APPEND QKP_WINDOWS_RUNTIME_DLLS "$<TARGET_FILE:hwy::hwy>")
set(QKP_WINDOWS_RUNTIME_DLL_NAMES
  ${qkp_compiler_dll_names} "$<TARGET_FILE_NAME:hwy::hwy>")

add_custom_command(TARGET quantization_kernels_parallel POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QKP_WINDOWS_RUNTIME_DLLS}
    "$<TARGET_FILE_DIR:quantization_kernels_parallel>"
  VERBATIM)

# GoogleTest's discovery runs each test program as soon as it links, and
# under wine a program needs these DLLs beside it; nothing orders a test's
# link after the module's copy, so discovery waits for ctest instead.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
