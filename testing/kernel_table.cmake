# The kernel table (kernel_table.inc) for CMake code that makes one target
# per kernel. qkp_read_kernel_table(<stems> <names>) sets <stems> to the
# rows' stems (CompressInt4, ...) and <names> to the same in snake case
# (compress_int4, ...), in table order; editing the table reconfigures.
function(qkp_read_kernel_table stems_var names_var)
  set(table ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kernel_table.inc)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} rows REGEX "^QKP_KERNEL\\(")
  set(stems "")
  set(names "")
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "^QKP_KERNEL\\(([A-Za-z0-9]+),")
      message(FATAL_ERROR "kernel_table.inc: cannot read the row '${row}'")
    endif()
    set(stem ${CMAKE_MATCH_1})
    string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" name ${stem})
    string(TOLOWER ${name} name)
    list(APPEND stems ${stem})
    list(APPEND names ${name})
  endforeach()
  set(${stems_var} ${stems} PARENT_SCOPE)
  set(${names_var} ${names} PARENT_SCOPE)
endfunction()
