# The exports of each library, read from src/kernel_list.h (its rows, one a
# line), and the version script and module-definition file made from them.
#   qkp_exports_of(library out_var): the library's export names, in the
#     list's order (the other exports first)
#   qkp_write_export_files(library stem): writes <stem>.map and <stem>.def
#     into ${PROJECT_BINARY_DIR}/exports/
set(QKP_KERNEL_LIST ${PROJECT_SOURCE_DIR}/src/kernel_list.h)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
  CMAKE_CONFIGURE_DEPENDS ${QKP_KERNEL_LIST})
# A row is a line that starts with KERNEL( or FUNCTION(, its fields up to
# the first ")".
file(READ ${QKP_KERNEL_LIST} qkp_kernel_list_text)
string(REGEX MATCHALL "\n *(KERNEL|FUNCTION)\\([^)\n]*\\)" qkp_kernel_list_rows
  "${qkp_kernel_list_text}")

function(qkp_exports_of library out_var)
  set(names "")
  set(others "")
  foreach(row IN LISTS qkp_kernel_list_rows)
    string(REGEX REPLACE "^\n *(KERNEL|FUNCTION)\\(([^)]*)\\)" "\\2" fields
      "${row}")
    string(REGEX REPLACE " *, *" ";" fields "${fields}")
    if(row MATCHES "^\n *KERNEL")
      list(GET fields 2 row_library)
      list(GET fields 3 name)
    else()
      list(GET fields 0 row_library)
      list(GET fields 1 name)
    endif()
    if(row_library STREQUAL library)
      if(row MATCHES "^\n *KERNEL")
        list(APPEND names ${name})
      else()
        list(APPEND others ${name})
      endif()
    endif()
  endforeach()
  set(${out_var} ${others} ${names} PARENT_SCOPE)
endfunction()

function(qkp_write_export_files library stem)
  qkp_exports_of(${library} names)
  if(NOT names)
    message(FATAL_ERROR "src/kernel_list.h lists no export of ${library}")
  endif()
  list(JOIN names ";\n    " map_names)
  list(JOIN names "\n    " def_names)
  set(directory ${PROJECT_BINARY_DIR}/exports)
  file(CONFIGURE OUTPUT ${directory}/${stem}.map CONTENT
    "{\n  global:\n    ${map_names};\n  local:\n    *;\n};\n" @ONLY)
  file(CONFIGURE OUTPUT ${directory}/${stem}.def CONTENT
    "EXPORTS\n    ${def_names}\n" @ONLY)
endfunction()
