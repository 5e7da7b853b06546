# Install directories, relative to the prefix. Kept apart from the install
# rules so that the tests, configured before them, know the layout too.
include_guard(GLOBAL)
include(GNUInstallDirs)

# The module is loaded by path and carries no version in its name, so a
# packager may keep it out of the loader's search path in a directory of
# its own (Debian: lib/<triple>/quantization_kernels_parallel); the CMake
# package and the pkg-config file point wherever it goes.
set(QKP_INSTALL_MODULEDIR "${CMAKE_INSTALL_LIBDIR}"
  CACHE STRING "Where the module goes, relative to the prefix")
set(QKP_INSTALL_CMAKEDIR
  "${CMAKE_INSTALL_LIBDIR}/cmake/quantization_kernels_parallel"
  CACHE STRING "Where the CMake package files go, relative to the prefix")
set(QKP_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  CACHE STRING "Where the pkg-config file goes, relative to the prefix")

foreach(install_dir CMAKE_INSTALL_LIBDIR QKP_INSTALL_MODULEDIR CMAKE_INSTALL_INCLUDEDIR
        QKP_INSTALL_CMAKEDIR QKP_INSTALL_PKGCONFIGDIR)
  if(IS_ABSOLUTE "${${install_dir}}")
    message(FATAL_ERROR "${install_dir} must be relative to the install "
      "prefix (the installed files find each other by relative paths), "
      "got ${${install_dir}}")
  endif()
endforeach()
