# Install directories, relative to the prefix. Kept apart from the install
# rules so that the tests, configured before them, know the layout too.
# Included once per directory: the Python directory is a plain variable.
include_guard(DIRECTORY)
include(GNUInstallDirs)

set(QKP_INSTALL_CMAKEDIR
  "${CMAKE_INSTALL_LIBDIR}/cmake/quantization_kernels_parallel"
  CACHE STRING "Where the CMake package files go, relative to the prefix")
set(QKP_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  CACHE STRING "Where the pkg-config file goes, relative to the prefix")

# The interpreter the Python package is for: Debian's, which has NumPy.
if(EXISTS /usr/bin/python3)
  set(qkp_default_python /usr/bin/python3)
else()
  find_program(qkp_default_python NAMES python3 REQUIRED)
endif()
set(QKP_PYTHON "${qkp_default_python}" CACHE FILEPATH
  "Python interpreter (with NumPy) that the Python package is installed for")
set(QKP_INSTALL_PYTHONDIR "" CACHE STRING
  "Where the Python package goes, relative to the prefix; empty: where \
QKP_PYTHON looks for packages under CMAKE_INSTALL_PREFIX")

# Asked from the interpreter, so that an install into /usr, /usr/local,
# ~/.local or a virtual environment is importable as it stands.
get_property(qkp_asked_python_dir GLOBAL PROPERTY QKP_ASKED_PYTHONDIR)
if(QKP_INSTALL_PYTHONDIR STREQUAL "" AND qkp_asked_python_dir)
  set(QKP_INSTALL_PYTHONDIR "${qkp_asked_python_dir}")
elseif(QKP_INSTALL_PYTHONDIR STREQUAL "")
  execute_process(
    COMMAND "${QKP_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/python_install_dir.py"
      "${CMAKE_INSTALL_PREFIX}"
    OUTPUT_VARIABLE qkp_python_dir_answer
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE qkp_python_dir_result)
  if(NOT qkp_python_dir_result EQUAL 0)
    message(FATAL_ERROR "${QKP_PYTHON} could not name its package directory "
      "under ${CMAKE_INSTALL_PREFIX}; set QKP_INSTALL_PYTHONDIR")
  endif()
  list(GET qkp_python_dir_answer 0 QKP_INSTALL_PYTHONDIR)
  list(GET qkp_python_dir_answer 1 qkp_python_dir_searched)
  if(qkp_python_dir_searched STREQUAL "searched")
    message(STATUS "Python package: ${CMAKE_INSTALL_PREFIX}/"
      "${QKP_INSTALL_PYTHONDIR}, where ${QKP_PYTHON} finds it")
  else()
    message(STATUS "Python package: ${CMAKE_INSTALL_PREFIX}/"
      "${QKP_INSTALL_PYTHONDIR}, which ${QKP_PYTHON} does not search: "
      "import it with PYTHONPATH set to that directory")
  endif()
  set_property(GLOBAL PROPERTY QKP_ASKED_PYTHONDIR "${QKP_INSTALL_PYTHONDIR}")
endif()

foreach(install_dir CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR
        QKP_INSTALL_CMAKEDIR QKP_INSTALL_PKGCONFIGDIR QKP_INSTALL_PYTHONDIR)
  if(IS_ABSOLUTE "${${install_dir}}")
    message(FATAL_ERROR "${install_dir} must be relative to the install "
      "prefix (the installed files find each other by relative paths), "
      "got ${${install_dir}}")
  endif()
endforeach()
