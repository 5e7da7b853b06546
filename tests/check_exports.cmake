# Fails unless MODULE exports exactly the five functions: an ELF module's
# dynamic symbol table as nm lists it (NM), or a PE DLL's export table as
# objdump -p prints it (OBJDUMP), rows "[ordinal] name" under
# "[Ordinal/Name Pointer] Table".
if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p ${MODULE}
    OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p failed on ${MODULE}")
  endif()
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${MODULE} has no export name table")
  endif()
  string(SUBSTRING "${dump}" ${start} -1 table)
  string(REGEX REPLACE "\n[ \t]*\n.*" "" table "${table}")
  string(REGEX MATCHALL "\\[[ 0-9]+\\] [A-Za-z_0-9@]+" rows "${table}")
  set(name_pattern "^\\[[ 0-9]+\\] ")
else()
  if(NOT NM)
    find_program(NM nm REQUIRED)
  endif()
  execute_process(COMMAND ${NM} -D --defined-only --format=posix ${MODULE}
    OUTPUT_VARIABLE table RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${MODULE}")
  endif()
  string(REGEX REPLACE "\n$" "" table "${table}")
  string(REPLACE "\n" ";" rows "${table}")
  set(name_pattern " .*$")
endif()

set(found "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "${name_pattern}" "" name "${row}")
  list(APPEND found ${name})
endforeach()
list(SORT found)
set(expected compress_int4_weight extract_int4_weight_to_float
  extract_int8_weight_to_float get_num_threads set_num_threads)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols: ${found}\nexpected exactly: ${expected}")
endif()
message(STATUS "exports: ${found}")
