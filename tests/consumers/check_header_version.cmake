# The header's version macros, PREFIX_VERSION_MAJOR and so on, agree with
# project(... VERSION ...).
#   cmake -DHEADER=... -DPREFIX=... -DVERSION=x.y.z
#         -P check_header_version.cmake
file(READ "${HEADER}" header)
string(REPLACE "." ";" parts "${VERSION}")
foreach(part MAJOR MINOR PATCH)
  list(POP_FRONT parts expected)
  if(NOT header MATCHES
      "#define ${PREFIX}_VERSION_${part} ([0-9]+)")
    message(FATAL_ERROR "${HEADER} defines no "
      "${PREFIX}_VERSION_${part}")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL expected)
    message(FATAL_ERROR "${PREFIX}_VERSION_${part} is "
      "${CMAKE_MATCH_1}, the project version ${VERSION} says ${expected}")
  endif()
endforeach()
message(STATUS "header version macros: ${VERSION}")
