# Removes the files that `cmake --install` put in place from one build tree,
# as listed in its install_manifest*.txt, and then the package directories
# of this project left empty (the Python package's __pycache__ included).
#   cmake -DBUILD_DIR=<build tree> -P uninstall.cmake
# or: cmake --build <build tree> --target uninstall
if(NOT DEFINED BUILD_DIR)
  message(FATAL_ERROR "BUILD_DIR is not set")
endif()

file(GLOB manifests "${BUILD_DIR}/install_manifest*.txt")
if(NOT manifests)
  message(FATAL_ERROR "nothing to uninstall: no install_manifest*.txt in "
    "${BUILD_DIR} (run cmake --install first)")
endif()

set(package_dirs "")
foreach(manifest IN LISTS manifests)
  file(STRINGS "${manifest}" installed_files)
  foreach(installed IN LISTS installed_files)
    if(EXISTS "${installed}" OR IS_SYMLINK "${installed}")
      message(STATUS "Removing ${installed}")
      file(REMOVE "${installed}")
    endif()
    get_filename_component(parent "${installed}" DIRECTORY)
    get_filename_component(parent_name "${parent}" NAME)
    if(parent_name STREQUAL "quantization_kernels_parallel")
      list(APPEND package_dirs "${parent}")
    endif()
  endforeach()
  file(REMOVE "${manifest}")
endforeach()

list(REMOVE_DUPLICATES package_dirs)
foreach(package_dir IN LISTS package_dirs)
  file(REMOVE_RECURSE "${package_dir}/__pycache__")
  file(GLOB left "${package_dir}/*")
  if(NOT left)
    file(REMOVE_RECURSE "${package_dir}")
  endif()
endforeach()
