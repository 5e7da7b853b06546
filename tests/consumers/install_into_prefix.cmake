# Installs a build tree into an empty prefix and checks that every file a
# consumer relies on is there.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DEXPECTED_FILES="a;b" -P install_into_prefix.cmake
foreach(variable BUILD_DIR PREFIX EXPECTED_FILES)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE install_result)
if(NOT install_result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${install_result}")
endif()

foreach(relative_path IN LISTS EXPECTED_FILES)
  if(NOT EXISTS "${PREFIX}/${relative_path}")
    message(FATAL_ERROR "not installed: ${relative_path}")
  endif()
endforeach()
