# Installs a Windows build into an empty folder, checks that the folder
# holds exactly what a host needs, stripped, and runs hosts under wine that
# see nothing but that folder:
#   - docs/windows.md's LoadLibraryExA example, from a folder of its own;
#   - plain LoadLibraryA, which must fail with error 126 there (the page
#     says so);
#   - the worked example linked to the MinGW import library, and linked to
#     an import library made from the installed exports.def alone, as
#     MSVC's `lib /def:` makes one (here by dlltool), with the folder on
#     PATH;
#   - a host that calls the kernels on a second thread and keeps it until
#     the process exits, as the page asks: each of RUNS runs must exit
#     by itself within a minute.
# Arguments: BUILD_DIR, WORK_DIR, WINDOWS_PAGE, WORKED_EXAMPLE, PLAIN_LOAD,
# THREADS_UNTIL_EXIT, C_COMPILER, OBJDUMP, DLLTOOL, WINE (the emulator
# command, `|`-separated), RUNTIME_DLLS (the runtime DLLs' names,
# `|`-separated) and RUNS.

string(REPLACE "|" ";" wine "${WINE}")
set(folder "${WORK_DIR}/quantization_kernels_parallel")
set(hosts "${WORK_DIR}/hosts")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${hosts}")

function(run_or_fail what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run_or_fail("cmake --install" ${CMAKE_COMMAND} --install "${BUILD_DIR}"
  --prefix "${folder}")

string(REPLACE "|" ";" runtime_dlls "${RUNTIME_DLLS}")
set(expected_files ${runtime_dlls} exports.def linear_exports.def
  libquantization_kernels_parallel.dll.a libquantization_kernels_linear.dll.a
  quantization_kernels_parallel.h quantization_kernels_parallel.so
  quantization_kernels_linear.h quantization_kernels_linear.so)
list(SORT expected_files)
file(GLOB_RECURSE installed RELATIVE "${folder}" "${folder}/*")
list(SORT installed)
if(NOT installed STREQUAL expected_files)
  message(FATAL_ERROR "installed folder holds\n  ${installed}\n"
    "expected\n  ${expected_files}")
endif()
foreach(dll IN LISTS runtime_dlls)
  run_or_fail("${OBJDUMP} -h ${dll}" ${OBJDUMP} -h "${folder}/${dll}")
  if(run_output MATCHES "\\.debug_")
    message(FATAL_ERROR "${dll} still has debug sections")
  endif()
endforeach()

# Windows paths of files on the Unix side: wine maps / to drive Z:.
function(windows_path out_var unix_path)
  string(REPLACE "/" "\\" path "Z:${unix_path}")
  set(${out_var} "${path}" PARENT_SCOPE)
endfunction()
windows_path(module "${folder}/quantization_kernels_parallel.so")
windows_path(folder_on_path "${folder}")

# The page's C block that writes windows/load_module.c.
file(READ "${WINDOWS_PAGE}" readme)
string(REGEX MATCH "```c\n/\\* windows/load_module\\.c \\*/\n[^`]*```"
  block "${readme}")
if(block STREQUAL "")
  message(FATAL_ERROR "${WINDOWS_PAGE} has no ```c block for windows/load_module.c")
endif()
string(REGEX REPLACE "^```c\n" "" block "${block}")
string(REGEX REPLACE "```$" "" block "${block}")
file(WRITE "${hosts}/load_module.c" "${block}")

set(worked_example_output
  "extract_int8_weight_to_float: ok\ncompress_int4_weight: ok\n\
extract_int4_weight_to_float: ok\nget_num_threads: ok\n")
function(expect_output what expected)
  string(REPLACE "\r\n" "\n" got "${run_output}")
  if(NOT got STREQUAL expected)
    message(FATAL_ERROR "${what} printed\n${got}\nexpected\n${expected}")
  endif()
  message(STATUS "${what}: as expected")
endfunction()

run_or_fail("compiling load_module.c" "${C_COMPILER}" -Wall -Wextra -Werror
  "${hosts}/load_module.c" -o "${hosts}/load_module.exe")
run_or_fail("load_module.exe" ${wine} "${hosts}/load_module.exe" "${module}")
expect_output("LoadLibraryExA from another folder" "0 63.5 -64\n2 -2 -32\n")

run_or_fail("compiling plain_load_library.c" "${C_COMPILER}" -Wall -Werror
  "${PLAIN_LOAD}" -o "${hosts}/plain_load_library.exe")
execute_process(COMMAND ${wine} "${hosts}/plain_load_library.exe" "${module}"
  OUTPUT_VARIABLE run_output TIMEOUT 300)
expect_output("plain LoadLibraryA from another folder"
  "LoadLibraryA failed: error 126\n")

run_or_fail("linking to the MinGW import library" "${C_COMPILER}"
  "${WORKED_EXAMPLE}" -I "${folder}" -L "${folder}"
  -lquantization_kernels_parallel -o "${hosts}/linked_mingw.exe")
run_or_fail("linked_mingw.exe" ${CMAKE_COMMAND} -E env
  "WINEPATH=${folder_on_path}" ${wine} "${hosts}/linked_mingw.exe")
expect_output("MinGW import library, folder on PATH"
  "${worked_example_output}")

run_or_fail("import library from exports.def" "${DLLTOOL}"
  -d "${folder}/exports.def" -l "${hosts}/from_exports_def.lib")
run_or_fail("linking to the import library from exports.def"
  "${C_COMPILER}" "${WORKED_EXAMPLE}" -I "${folder}"
  "${hosts}/from_exports_def.lib" -o "${hosts}/linked_def.exe")
run_or_fail("linked_def.exe" ${CMAKE_COMMAND} -E env
  "WINEPATH=${folder_on_path}" ${wine} "${hosts}/linked_def.exe")
expect_output("import library from exports.def, folder on PATH"
  "${worked_example_output}")

run_or_fail("linking threads_until_exit.c" "${C_COMPILER}" -Wall -Werror
  -DQKP_WORKED_EXAMPLE_NO_MAIN "${THREADS_UNTIL_EXIT}" "${WORKED_EXAMPLE}"
  -I "${folder}" -L "${folder}" -lquantization_kernels_parallel
  -o "${hosts}/threads_until_exit.exe")
foreach(run RANGE 1 ${RUNS})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "WINEPATH=${folder_on_path}"
      ${wine} "${hosts}/threads_until_exit.exe"
    RESULT_VARIABLE status OUTPUT_VARIABLE run_output TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "threads_until_exit.exe, run ${run} of ${RUNS}: "
      "${status}\n${run_output}")
  endif()
endforeach()
expect_output("second thread kept until exit, ${RUNS} runs"
  "${worked_example_output}kernels on a second thread: ok\n")
