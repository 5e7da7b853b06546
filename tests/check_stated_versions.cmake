# The version is stated once, in project() of CMakeLists.txt; the build
# derives it everywhere else but in debian/changelog, which Debian's tools
# read, and in the file names that README.md and docs/ show. Those must
# state the same version.
#   cmake -DSOURCE_DIR=... -DVERSION=x.y.z -P check_stated_versions.cmake
set(mismatches "")

file(STRINGS "${SOURCE_DIR}/debian/changelog" top_entry LIMIT_COUNT 1)
# package (epoch:upstream-revision) suite; urgency=...
if(NOT top_entry MATCHES "^[^ ]+ \\(([0-9]+:)?([^-)]+)(-[^)]*)?\\)")
  list(APPEND mismatches "debian/changelog: no version in '${top_entry}'")
elseif(NOT CMAKE_MATCH_2 STREQUAL VERSION)
  list(APPEND mismatches "debian/changelog: ${CMAKE_MATCH_2}")
endif()

file(GLOB pages RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/README.md"
  "${SOURCE_DIR}/docs/*.md")
foreach(page IN LISTS pages)
  file(STRINGS "${SOURCE_DIR}/${page}" named
    REGEX "quantization_kernels_parallel-[0-9]+\\.[0-9]+\\.[0-9]+")
  foreach(line IN LISTS named)
    string(REGEX MATCHALL "quantization_kernels_parallel-[0-9]+\\.[0-9]+\\.[0-9]+"
      names "${line}")
    foreach(name IN LISTS names)
      string(REGEX REPLACE "^[^-]+-" "" stated "${name}")
      if(NOT stated STREQUAL VERSION)
        list(APPEND mismatches "${page}: ${name}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(mismatches)
  list(JOIN mismatches "\n  " listed)
  message(FATAL_ERROR "the project version is ${VERSION}; these state "
    "another:\n  ${listed}")
endif()
message(STATUS "debian/changelog, README.md and docs/ state ${VERSION}")
