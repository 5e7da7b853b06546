# Install directories, relative to the prefix. Kept apart from the install
# rules so that the tests, configured before them, know the layout too.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(QKP_INSTALL_CMAKEDIR
  "${CMAKE_INSTALL_LIBDIR}/cmake/quantization_kernels_parallel"
  CACHE STRING "Where the CMake package files go, relative to the prefix")
set(QKP_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  CACHE STRING "Where the pkg-config file goes, relative to the prefix")
# Debian's own layout, so an install into /usr is importable as it stands.
set(QKP_INSTALL_PYTHONDIR "lib/python3/dist-packages"
  CACHE STRING "Where the Python package goes, relative to the prefix")

foreach(install_dir CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR
        QKP_INSTALL_CMAKEDIR QKP_INSTALL_PKGCONFIGDIR QKP_INSTALL_PYTHONDIR)
  if(IS_ABSOLUTE "${${install_dir}}")
    message(FATAL_ERROR "${install_dir} must be relative to the install "
      "prefix (the installed files find each other by relative paths), "
      "got ${${install_dir}}")
  endif()
endforeach()
