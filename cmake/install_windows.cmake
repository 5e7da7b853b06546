# Install rules of a Windows (mingw-w64) build: one folder that a host
# needs nothing beside. It holds the module, its import library, the
# module-definition file (for an MSVC import library: lib /def:), the
# header, the same for the linear library, and the runtime DLLs they load
# (OpenMP, C++, GCC, threads and Highway), stripped. Windows finds a DLL's own imports beside it when
# the host loads it with LoadLibraryEx and LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR,
# or when the host's executable sits in the folder too.
#
# Components: Runtime (the libraries and the DLLs) and Development (import
# library, module-definition file, header).

# A library, its import library and header, and its export list under the
# library's own file name, so that `lib /def:` makes an import library for
# that file, not for the list's name.
function(qkp_install_windows_library target header def_file)
  install(TARGETS ${target}
    RUNTIME DESTINATION . COMPONENT Runtime
    ARCHIVE DESTINATION . COMPONENT Development)
  install(FILES "${PROJECT_SOURCE_DIR}/include/${header}"
    DESTINATION . COMPONENT Development)
  file(READ "${PROJECT_BINARY_DIR}/exports/${def_file}" export_list)
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/install-files/${def_file}"
    CONTENT "LIBRARY $<TARGET_FILE_NAME:${target}>\n${export_list}")
  install(FILES "${PROJECT_BINARY_DIR}/install-files/${def_file}"
    DESTINATION . COMPONENT Development)
endfunction()
qkp_install_windows_library(quantization_kernels_parallel
  quantization_kernels_parallel.h exports.def)
qkp_install_windows_library(quantization_kernels_linear
  quantization_kernels_linear.h linear_exports.def)

# The runtime DLLs (windows_runtime_dlls.cmake), stripped once installed.
install(FILES ${QKP_WINDOWS_RUNTIME_DLLS} DESTINATION . COMPONENT Runtime)
install(CODE "
  foreach(dll ${QKP_WINDOWS_RUNTIME_DLL_NAMES})
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dll}\"
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()"
  COMPONENT Runtime)
