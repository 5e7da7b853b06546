# Runs inside `cmake --install`, before the first install rule and after
# the last: it refuses a symbolic link in place of a directory of this
# project, and writes install_record*.txt beside CMake's
# install_manifest*.txt, so that uninstall.cmake removes only the files that
# install created, through the directories that it wrote them in.
#
# Each line of a record: STATUS|FILE|DIRECTORY, with STATUS `created`, or
# `replaced` for a file that was there before and that no earlier install
# from this build tree created, and DIRECTORY the real path of FILE's
# directory as install found it.
#
# Set before include(), all paths relative to the install prefix:
#   QKP_BUILD_DIR   the build tree, where the manifests go
#   QKP_OWN_DIRS    directories that belong to this project alone
#   QKP_OWN_FILES   this project's files in shared directories

# An install script runs with no policies set.
cmake_policy(VERSION 3.21)

# Where a path relative to the prefix lands, DESTDIR included.
function(qkp_destination out_var relative)
  set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${relative}")
  cmake_path(NORMAL_PATH path)
  set(${out_var} "${path}" PARENT_SCOPE)
endfunction()

# Files that an earlier install from this build tree created.
function(qkp_created_by_earlier_installs out_var)
  set(created "")
  file(GLOB records "${QKP_BUILD_DIR}/install_record*.txt")
  foreach(record IN LISTS records)
    file(STRINGS "${record}" lines)
    foreach(line IN LISTS lines)
      if(line MATCHES "^created\\|([^|]+)\\|")
        list(APPEND created "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  set(${out_var} "${created}" PARENT_SCOPE)
endfunction()

# Before the first rule: fails on a symbolic link in place of one of this
# project's directories (a site-packages entry linked to a working copy,
# say), and notes in QKP_FOUND_BEFORE_INSTALL the files at this project's
# destinations that no earlier install from this build tree created.
macro(qkp_install_begin)
  set(QKP_FOUND_BEFORE_INSTALL "")
  foreach(qkp_relative IN LISTS QKP_OWN_DIRS)
    qkp_destination(qkp_dir "${qkp_relative}")
    if(IS_SYMLINK "${qkp_dir}")
      file(READ_SYMLINK "${qkp_dir}" qkp_target)
      message(FATAL_ERROR "${qkp_dir} is a symbolic link to ${qkp_target}: "
        "installing would write through it, and uninstalling delete. "
        "Remove the link, or install into another prefix.")
    endif()
    file(GLOB_RECURSE qkp_found "${qkp_dir}/*")
    list(APPEND QKP_FOUND_BEFORE_INSTALL ${qkp_found})
  endforeach()
  foreach(qkp_relative IN LISTS QKP_OWN_FILES)
    qkp_destination(qkp_file "${qkp_relative}")
    if(EXISTS "${qkp_file}" OR IS_SYMLINK "${qkp_file}")
      list(APPEND QKP_FOUND_BEFORE_INSTALL "${qkp_file}")
    endif()
  endforeach()
  qkp_created_by_earlier_installs(qkp_created)
  if(qkp_created AND QKP_FOUND_BEFORE_INSTALL)
    list(REMOVE_ITEM QKP_FOUND_BEFORE_INSTALL ${qkp_created})
  endif()
endmacro()

# After the last rule: the record of this install, for uninstall.cmake.
function(qkp_install_end)
  set(lines "")
  foreach(installed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    cmake_path(NORMAL_PATH installed)
    set(status created)
    if(installed IN_LIST QKP_FOUND_BEFORE_INSTALL)
      set(status replaced)
      message(NOTICE "Replaced ${installed}, which was there before this "
        "install: uninstall will leave it")
    endif()
    get_filename_component(dir "${installed}" DIRECTORY)
    file(REAL_PATH "${dir}" real_dir)
    string(APPEND lines "${status}|${installed}|${real_dir}\n")
  endforeach()
  set(record install_record.txt)
  if(CMAKE_INSTALL_COMPONENT)
    set(record "install_record_${CMAKE_INSTALL_COMPONENT}.txt")
  endif()
  file(WRITE "${QKP_BUILD_DIR}/${record}" "${lines}")
endfunction()
