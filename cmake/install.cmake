# Install rules: the module, its header, a CMake package and a pkg-config
# file. Every path in the generated files is relative to where the file
# itself lands, so `cmake --install --prefix` and DESTDIR can move the tree
# anywhere.
#
# Components: Runtime (the module and the linear library) and Development
# (headers, CMake package, pkg-config file).

# A Windows build installs one flat folder instead.
if(WIN32)
  include("${CMAKE_CURRENT_LIST_DIR}/install_windows.cmake")
  return()
endif()

include(CMakePackageConfigHelpers)

include("${CMAKE_CURRENT_LIST_DIR}/install_dirs.cmake")

# Path from one install directory to another, both relative to the prefix.
function(qkp_relative_install_path out_var from_dir to_dir)
  file(RELATIVE_PATH relative "/prefix/${from_dir}" "/prefix/${to_dir}")
  string(REGEX REPLACE "/$" "" relative "${relative}")
  if(relative STREQUAL "")
    set(relative ".")
  endif()
  set(${out_var} "${relative}" PARENT_SCOPE)
endfunction()

set(qkp_generated_dir "${PROJECT_BINARY_DIR}/install-files")

install(TARGETS quantization_kernels_parallel quantization_kernels_linear
  EXPORT quantization_kernels_parallel_targets
  LIBRARY DESTINATION "${QKP_INSTALL_MODULEDIR}" COMPONENT Runtime)
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT Runtime)
install(FILES "${PROJECT_SOURCE_DIR}/include/quantization_kernels_parallel.h"
  "${PROJECT_SOURCE_DIR}/include/quantization_kernels_linear.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT Development)

# CMake package: find_package(quantization_kernels_parallel CONFIG).
install(EXPORT quantization_kernels_parallel_targets
  NAMESPACE quantization_kernels_parallel::
  FILE quantization_kernels_parallelTargets.cmake
  DESTINATION "${QKP_INSTALL_CMAKEDIR}"
  COMPONENT Development)
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/quantization_kernels_parallelConfig.cmake.in"
  "${qkp_generated_dir}/quantization_kernels_parallelConfig.cmake"
  INSTALL_DESTINATION "${QKP_INSTALL_CMAKEDIR}")
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(
  "${qkp_generated_dir}/quantization_kernels_parallelConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${qkp_generated_dir}/quantization_kernels_parallelConfig.cmake"
  "${qkp_generated_dir}/quantization_kernels_parallelConfigVersion.cmake"
  DESTINATION "${QKP_INSTALL_CMAKEDIR}"
  COMPONENT Development)

# pkg-config file. The module carries its own link to the OpenMP runtime,
# so consumers link nothing but the module.
qkp_relative_install_path(QKP_PC_TO_PREFIX "${QKP_INSTALL_PKGCONFIGDIR}" "")
configure_file("${CMAKE_CURRENT_LIST_DIR}/quantization_kernels_parallel.pc.in"
  "${qkp_generated_dir}/quantization_kernels_parallel.pc" @ONLY)
install(FILES "${qkp_generated_dir}/quantization_kernels_parallel.pc"
  DESTINATION "${QKP_INSTALL_PKGCONFIGDIR}"
  COMPONENT Development)
