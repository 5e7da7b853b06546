# Install rules: the module and the linear library, their headers, a CMake
# package and a pkg-config file for each library. The CMake package's paths
# are relative to where it lands, and the pkg-config files are written when
# they are installed, with the prefix of that install, so
# `cmake --install --prefix` and DESTDIR can put the tree anywhere.
#
# Components: Runtime (the module and the linear library) and Development
# (headers, CMake package, pkg-config files).

# A Windows build installs one flat folder instead.
if(WIN32)
  include("${CMAKE_CURRENT_LIST_DIR}/install_windows.cmake")
  return()
endif()

include(CMakePackageConfigHelpers)

include("${CMAKE_CURRENT_LIST_DIR}/install_dirs.cmake")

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

# pkg-config files, one per library. Each library carries its own link to
# the OpenMP runtime, so consumers link nothing but the library. The prefix
# is the install's absolute one: pkg-config passes paths on untidied, and
# one relative to ${pcfiledir} would put .../pkgconfig/../../.. into
# consumers' RUNPATH.
#   qkp_install_pkg_config(library "description")
function(qkp_install_pkg_config library description)
  set(pc_file "${qkp_generated_dir}/${library}.pc")
  install(CODE "
    set(QKP_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(QKP_PC_NAME \"${library}\")
    set(QKP_PC_DESCRIPTION \"${description}\")
    set(QKP_PC_MODULEDIR \"${QKP_INSTALL_MODULEDIR}\")
    set(QKP_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(QKP_PC_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/library.pc.in\"
      \"${pc_file}\" @ONLY)"
    COMPONENT Development)
  install(FILES "${pc_file}"
    DESTINATION "${QKP_INSTALL_PKGCONFIGDIR}"
    COMPONENT Development)
endfunction()
qkp_install_pkg_config(quantization_kernels_parallel
  "CPU kernels for quantized weight matrices (int8, packed int4)")
qkp_install_pkg_config(quantization_kernels_linear
  "Linear layers on int8 and packed int4 weights, read as codes")
