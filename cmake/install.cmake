# Install rules: the module, its header, a CMake package, a pkg-config file
# and the Python package. Every path in the generated files is relative to
# where the file itself lands, so `cmake --install --prefix` and DESTDIR can
# move the tree anywhere.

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

install(TARGETS quantization_kernels_parallel
  EXPORT quantization_kernels_parallel_targets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/quantization_kernels_parallel.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

# CMake package: find_package(quantization_kernels_parallel CONFIG).
install(EXPORT quantization_kernels_parallel_targets
  NAMESPACE quantization_kernels_parallel::
  FILE quantization_kernels_parallelTargets.cmake
  DESTINATION "${QKP_INSTALL_CMAKEDIR}")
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
  DESTINATION "${QKP_INSTALL_CMAKEDIR}")

# pkg-config file.
qkp_relative_install_path(QKP_PC_TO_PREFIX "${QKP_INSTALL_PKGCONFIGDIR}" "")
# The OpenMP runtime the module was built against: libgomp with GCC, libomp
# with Clang, which lives outside the default search path.
set(QKP_PC_OPENMP_LIBS "")
foreach(openmp_library IN LISTS OpenMP_CXX_LIB_NAMES)
  get_filename_component(openmp_library_dir
    "${OpenMP_${openmp_library}_LIBRARY}" DIRECTORY)
  string(APPEND QKP_PC_OPENMP_LIBS
    " -L${openmp_library_dir} -l${openmp_library}")
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/quantization_kernels_parallel.pc.in"
  "${qkp_generated_dir}/quantization_kernels_parallel.pc" @ONLY)
install(FILES "${qkp_generated_dir}/quantization_kernels_parallel.pc"
  DESTINATION "${QKP_INSTALL_PKGCONFIGDIR}")

# Python package, plus a note of where the module lies relative to it.
qkp_relative_install_path(QKP_PYTHON_PACKAGE_TO_LIBDIR
  "${QKP_INSTALL_PYTHONDIR}/quantization_kernels_parallel"
  "${CMAKE_INSTALL_LIBDIR}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/_install_layout.py.in"
  "${qkp_generated_dir}/_install_layout.py" @ONLY)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/quantization_kernels_parallel"
  DESTINATION "${QKP_INSTALL_PYTHONDIR}"
  FILES_MATCHING PATTERN "*.py"
  PATTERN "__pycache__" EXCLUDE)
install(FILES "${qkp_generated_dir}/_install_layout.py"
  DESTINATION "${QKP_INSTALL_PYTHONDIR}/quantization_kernels_parallel")
