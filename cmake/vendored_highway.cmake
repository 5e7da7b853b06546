# A source distribution's own Highway, for systems without Highway 1.0.3 or
# later: scripts/build-sdist puts the pinned upstream source, with its
# licence, in third_party/highway. Built static, position independent and
# with hidden symbols (Highway's own settings) into the module, as in the
# wheels; nothing of it is installed.
set(HWY_FORCE_STATIC_LIBS ON CACHE BOOL "" FORCE)
set(HWY_ENABLE_TESTS OFF CACHE BOOL "" FORCE)
set(HWY_ENABLE_EXAMPLES OFF CACHE BOOL "" FORCE)
set(HWY_ENABLE_CONTRIB OFF CACHE BOOL "" FORCE)
set(HWY_ENABLE_INSTALL OFF CACHE BOOL "" FORCE)
set(HWY_WARNINGS_ARE_ERRORS OFF CACHE BOOL "" FORCE)
add_subdirectory(${PROJECT_SOURCE_DIR}/third_party/highway
  ${PROJECT_BINARY_DIR}/third_party/highway EXCLUDE_FROM_ALL)
add_library(hwy::hwy ALIAS hwy)
