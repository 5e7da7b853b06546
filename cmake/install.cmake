# Install rules: the module, its header, a CMake package, a pkg-config file
# and the Python package. Every path in the generated files is relative to
# where the file itself lands, so `cmake --install --prefix` and DESTDIR can
# move the tree anywhere.
#
# Components: Runtime (the module), Development (header, CMake package,
# pkg-config file) and Python (the package, which loads the Runtime module).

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

# Around every rule, whichever component is installed: install_record.cmake
# refuses a symbolic link in place of this project's directories and
# records what install created, for the uninstall target.
set(qkp_install_record_setup "
  set(QKP_BUILD_DIR \"${PROJECT_BINARY_DIR}\")
  set(QKP_OWN_DIRS
    \"${QKP_INSTALL_PYTHONDIR}/quantization_kernels_parallel\"
    \"${QKP_INSTALL_CMAKEDIR}\")
  set(QKP_OWN_FILES
    \"${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:quantization_kernels_parallel>\"
    \"${CMAKE_INSTALL_INCLUDEDIR}/quantization_kernels_parallel.h\"
    \"${QKP_INSTALL_PKGCONFIGDIR}/quantization_kernels_parallel.pc\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/install_record.cmake\")")
install(CODE "${qkp_install_record_setup}\n  qkp_install_begin()"
  ALL_COMPONENTS)

install(TARGETS quantization_kernels_parallel
  EXPORT quantization_kernels_parallel_targets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime)
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT Runtime)
install(FILES "${PROJECT_SOURCE_DIR}/include/quantization_kernels_parallel.h"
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

# Python package, plus a note of where the module lies relative to it and
# the project version.
qkp_relative_install_path(QKP_PYTHON_PACKAGE_TO_LIBDIR
  "${QKP_INSTALL_PYTHONDIR}/quantization_kernels_parallel"
  "${CMAKE_INSTALL_LIBDIR}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/_install_layout.py.in"
  "${qkp_generated_dir}/_install_layout.py" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/_version.py.in"
  "${qkp_generated_dir}/_version.py" @ONLY)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/quantization_kernels_parallel"
  DESTINATION "${QKP_INSTALL_PYTHONDIR}"
  COMPONENT Python
  FILES_MATCHING PATTERN "*.py" PATTERN "*.pyi" PATTERN "py.typed"
  PATTERN "__pycache__" EXCLUDE)
install(FILES "${qkp_generated_dir}/_install_layout.py"
  "${qkp_generated_dir}/_version.py"
  DESTINATION "${QKP_INSTALL_PYTHONDIR}/quantization_kernels_parallel"
  COMPONENT Python)

install(CODE "qkp_install_end()" ALL_COMPONENTS)

# Uninstall: removes what the installs from this build tree created (CMake
# lists what they wrote in install_manifest*.txt, install_record.cmake which
# of those files were new and where).
if(PROJECT_IS_TOP_LEVEL AND NOT TARGET uninstall)
  add_custom_target(uninstall
    COMMAND "${CMAKE_COMMAND}" "-DBUILD_DIR=${PROJECT_BINARY_DIR}"
      -P "${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake"
    COMMENT "Removing the files installed from ${PROJECT_BINARY_DIR}"
    VERBATIM)
endif()
