# Installs a build tree into an empty prefix, all of it or one component,
# and checks that exactly the expected files land there.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DEXPECTED_FILES="a;b" [-DCOMPONENT=...]
#         -P install_into_prefix.cmake
cmake_minimum_required(VERSION 3.21)
foreach(variable BUILD_DIR PREFIX EXPECTED_FILES)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

set(component_option "")
if(DEFINED COMPONENT)
  set(component_option --component "${COMPONENT}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
    ${component_option}
  RESULT_VARIABLE install_result)
if(NOT install_result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${install_result}")
endif()

file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
foreach(relative_path IN LISTS EXPECTED_FILES)
  if(NOT relative_path IN_LIST installed)
    message(FATAL_ERROR "not installed: ${relative_path}")
  endif()
endforeach()
foreach(relative_path IN LISTS installed)
  if(NOT relative_path IN_LIST EXPECTED_FILES)
    message(FATAL_ERROR "installed but not expected: ${relative_path}")
  endif()
endforeach()
