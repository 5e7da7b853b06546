# Installs into prefixes holding what install did not put there, then
# uninstalls: a symbolic link to a developer's working copy in place of the
# Python package, before install or after it; a header and a module that
# were there before install; bytecode and a module that the host added
# after it. Install must not write through the link, and uninstall must
# leave all of these, say so, and remove what install created, also after
# a second install from the same build tree.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DPYTHON_PACKAGE_DIR=... -DHEADER=...
#         -P install_around_host_files.cmake
# PYTHON_PACKAGE_DIR and HEADER are relative to the prefix.
cmake_minimum_required(VERSION 3.21)
foreach(variable BUILD_DIR WORK_DIR PYTHON_PACKAGE_DIR HEADER)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

function(install_into prefix expect_success)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expect_success AND NOT result EQUAL 0)
    message(FATAL_ERROR "install into ${prefix} failed:\n${output}")
  elseif(NOT expect_success AND result EQUAL 0)
    message(FATAL_ERROR "install into ${prefix} succeeded:\n${output}")
  endif()
  set(install_output "${output}" PARENT_SCOPE)
endfunction()

function(uninstall)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target uninstall
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "uninstall failed:\n${output}")
  endif()
  set(uninstall_output "${output}" PARENT_SCOPE)
endfunction()

# CMake wraps the lines of a message: compare with white space collapsed.
function(expect_said output what)
  string(REGEX REPLACE "[ \t\n]+" " " output "${output}")
  string(FIND "${output}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected \"${what}\" in:\n${output}")
  endif()
endfunction()

# The files under `dir` (symbolic links not followed), relative to it,
# must be exactly `expected`.
function(expect_files dir expected)
  file(GLOB_RECURSE found RELATIVE "${dir}" "${dir}/*")
  list(SORT found)
  list(SORT expected)
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "in ${dir}\n  found:    ${found}\n  expected: ${expected}")
  endif()
endfunction()

function(expect_content file content)
  file(READ "${file}" actual)
  if(NOT actual STREQUAL content)
    message(FATAL_ERROR "${file} holds \"${actual}\", not \"${content}\"")
  endif()
endfunction()

set(copy "${WORK_DIR}/working-copy")
set(copy_files
  __init__.py py.typed __pycache__/__init__.cpython-311.pyc)
set(edited "# edited in the working copy\n")

function(make_working_copy)
  file(REMOVE_RECURSE "${copy}")
  file(WRITE "${copy}/__init__.py" "${edited}")
  file(WRITE "${copy}/py.typed" "")
  file(WRITE "${copy}/__pycache__/__init__.cpython-311.pyc" "bytecode")
endfunction()

function(link_package_to_working_copy prefix)
  get_filename_component(parent "${prefix}/${PYTHON_PACKAGE_DIR}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(CREATE_LINK "${copy}" "${prefix}/${PYTHON_PACKAGE_DIR}" SYMBOLIC)
endfunction()

function(expect_working_copy_intact)
  expect_files("${copy}" "${copy_files}")
  expect_content("${copy}/__init__.py" "${edited}")
endfunction()

# The package directory is a link to a working copy before install.
set(prefix "${WORK_DIR}/linked-before-install")
file(REMOVE_RECURSE "${prefix}")
make_working_copy()
link_package_to_working_copy("${prefix}")
install_into("${prefix}" FALSE)
expect_said("${install_output}" "is a symbolic link to ${copy}")
expect_working_copy_intact()
expect_files("${prefix}" "${PYTHON_PACKAGE_DIR}")

# The package directory becomes a link to a working copy after install.
set(prefix "${WORK_DIR}/linked-after-install")
file(REMOVE_RECURSE "${prefix}")
install_into("${prefix}" TRUE)
file(REMOVE_RECURSE "${prefix}/${PYTHON_PACKAGE_DIR}")
make_working_copy()
link_package_to_working_copy("${prefix}")
uninstall()
expect_said("${uninstall_output}"
  "Left ${prefix}/${PYTHON_PACKAGE_DIR}/__init__.py: ")
expect_working_copy_intact()
expect_files("${prefix}" "${PYTHON_PACKAGE_DIR}")

# A header and the package's __init__.py were there before install; the
# host adds a module and bytecode of its own and of installed modules.
set(prefix "${WORK_DIR}/host-files")
set(package "${prefix}/${PYTHON_PACKAGE_DIR}")
file(REMOVE_RECURSE "${prefix}")
file(WRITE "${prefix}/${HEADER}" "/* another copy */\n")
file(WRITE "${package}/__init__.py" "# another copy\n")
install_into("${prefix}" TRUE)
expect_said("${install_output}" "Replaced ${prefix}/${HEADER}, which was")
file(WRITE "${package}/host_module.py" "")
foreach(pyc host_module.cpython-311 __init__.cpython-311
    _version.cpython-311 _version.cpython-311.opt-1)
  file(WRITE "${package}/__pycache__/${pyc}.pyc" "bytecode")
endforeach()
uninstall()
expect_said("${uninstall_output}"
  "Left ${prefix}/${HEADER}: it was there before install")
expect_said("${uninstall_output}"
  "Left ${package}/__init__.py: it was there before install")
expect_files("${prefix}"
  "${HEADER};${PYTHON_PACKAGE_DIR}/__init__.py;${PYTHON_PACKAGE_DIR}/host_module.py;${PYTHON_PACKAGE_DIR}/__pycache__/host_module.cpython-311.pyc;${PYTHON_PACKAGE_DIR}/__pycache__/__init__.cpython-311.pyc")

# Installed twice from this build tree: the second install finds the
# first one's files, which are still the install's own.
set(prefix "${WORK_DIR}/installed-twice")
file(REMOVE_RECURSE "${prefix}")
install_into("${prefix}" TRUE)
install_into("${prefix}" TRUE)
uninstall()
expect_files("${prefix}" "")
file(GLOB_RECURSE dirs LIST_DIRECTORIES true "${prefix}/*")
list(FILTER dirs INCLUDE REGEX "/quantization_kernels_parallel$")
if(dirs)
  message(FATAL_ERROR "package directories left after uninstall: ${dirs}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
