# Fails unless the PE DLL MODULE's export table names exactly the five
# exports. objdump -p prints the table as rows "[ordinal] name" under
# "[Ordinal/Name Pointer] Table".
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
set(found "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\[[ 0-9]+\\] " "" name "${row}")
  list(APPEND found ${name})
endforeach()
list(SORT found)
set(expected compress_int4_weight extract_int4_weight_to_float
  extract_int8_weight_to_float get_num_threads set_num_threads)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols: ${found}\nexpected exactly: ${expected}")
endif()
message(STATUS "exports: ${found}")
