# Runs the uninstall target of a build tree and checks that the prefix it
# had been installed into holds no file any more.
#   cmake -DBUILD_DIR=... -DPREFIX=... -P uninstall_from_prefix.cmake
execute_process(
  COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target uninstall
  RESULT_VARIABLE uninstall_result)
if(NOT uninstall_result EQUAL 0)
  message(FATAL_ERROR "the uninstall target failed: ${uninstall_result}")
endif()
file(GLOB_RECURSE left RELATIVE "${PREFIX}" "${PREFIX}/*")
if(left)
  message(FATAL_ERROR "left in ${PREFIX} after uninstall: ${left}")
endif()
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${PREFIX}/*")
list(FILTER entries INCLUDE REGEX "/quantization_kernels_parallel$")
if(entries)
  message(FATAL_ERROR "package directories left after uninstall: ${entries}")
endif()
