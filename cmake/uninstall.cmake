# Removes the files that `cmake --install` created from one build tree, as
# its install_record*.txt lists them (one beside each install_manifest*.txt,
# see install_record.cmake), with the bytecode of the Python modules among
# them, and then this project's directories left empty.
#   cmake -DBUILD_DIR=<build tree> -P uninstall.cmake
# or: cmake --build <build tree> --target uninstall
#
# It leaves, and names, a file that was there before install, and a file
# whose directory now leads elsewhere than where install wrote it (a
# symbolic link put in place of the package directory, to a working copy
# say). Bytecode of modules that install did not write stays too.
if(NOT DEFINED BUILD_DIR)
  message(FATAL_ERROR "BUILD_DIR is not set")
endif()

file(GLOB manifests "${BUILD_DIR}/install_manifest*.txt")
if(NOT manifests)
  message(FATAL_ERROR "nothing to uninstall: no install_manifest*.txt in "
    "${BUILD_DIR} (run cmake --install first)")
endif()
set(records "")
foreach(manifest IN LISTS manifests)
  string(REGEX REPLACE "install_manifest([^/]*)$" "install_record\\1"
    record "${manifest}")
  if(NOT EXISTS "${record}")
    message(FATAL_ERROR "${manifest} has no ${record} beside it, so which "
      "of its files install created is unknown: install again from "
      "${BUILD_DIR}, then uninstall")
  endif()
  list(APPEND records "${record}")
endforeach()

# The bytecode that Python wrote for one module, and nothing else of the
# __pycache__ beside it.
function(remove_bytecode_of module)
  get_filename_component(dir "${module}" DIRECTORY)
  get_filename_component(stem "${module}" NAME_WE)
  if(IS_DIRECTORY "${dir}/__pycache__" AND NOT IS_SYMLINK "${dir}/__pycache__")
    file(GLOB bytecode "${dir}/__pycache__/${stem}.*.pyc")
    foreach(pyc IN LISTS bytecode)
      message(STATUS "Removing ${pyc}")
      file(REMOVE "${pyc}")
    endforeach()
  endif()
endfunction()

set(package_dirs "")
foreach(record IN LISTS records)
  file(STRINGS "${record}" lines)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^(created|replaced)\\|([^|]+)\\|(.+)$")
      message(FATAL_ERROR "${record}: not a line of an install record: ${line}")
    endif()
    set(status "${CMAKE_MATCH_1}")
    set(installed "${CMAKE_MATCH_2}")
    set(dir_at_install "${CMAKE_MATCH_3}")
    if(NOT EXISTS "${installed}" AND NOT IS_SYMLINK "${installed}")
      continue()
    endif()
    get_filename_component(dir "${installed}" DIRECTORY)
    file(REAL_PATH "${dir}" real_dir)
    if(status STREQUAL "replaced")
      message(NOTICE "Left ${installed}: it was there before install")
    elseif(NOT real_dir STREQUAL dir_at_install)
      message(NOTICE "Left ${installed}: ${dir} now leads to ${real_dir}, "
        "not to ${dir_at_install} where install wrote it")
    else()
      message(STATUS "Removing ${installed}")
      file(REMOVE "${installed}")
      if(installed MATCHES "\\.py$")
        remove_bytecode_of("${installed}")
      endif()
      get_filename_component(dir_name "${dir}" NAME)
      if(dir_name STREQUAL "quantization_kernels_parallel")
        list(APPEND package_dirs "${dir}")
      endif()
    endif()
  endforeach()
endforeach()
file(REMOVE ${manifests} ${records})

# This project's directories, once nothing is left in them.
list(REMOVE_DUPLICATES package_dirs)
foreach(package_dir IN LISTS package_dirs)
  foreach(dir IN ITEMS "${package_dir}/__pycache__" "${package_dir}")
    if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
      file(GLOB left LIST_DIRECTORIES true "${dir}/*")
      if(NOT left)
        file(REMOVE_RECURSE "${dir}")
      endif()
    endif()
  endforeach()
endforeach()
