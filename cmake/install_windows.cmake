# Install rules of a Windows (mingw-w64) build: one folder that a host
# needs nothing beside. It holds the module, its import library, the
# module-definition file (for an MSVC import library: lib /def:), the
# header, and the runtime DLLs the module loads (OpenMP, C++, GCC, threads
# and Highway), stripped. Windows finds a DLL's own imports beside it when
# the host loads it with LoadLibraryEx and LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR,
# or when the host's executable sits in the folder too.
#
# Components: Runtime (the module and the DLLs) and Development (import
# library, module-definition file, header).

install(TARGETS quantization_kernels_parallel
  RUNTIME DESTINATION . COMPONENT Runtime
  ARCHIVE DESTINATION . COMPONENT Development)
install(FILES "${PROJECT_SOURCE_DIR}/include/quantization_kernels_parallel.h"
  DESTINATION . COMPONENT Development)

# The export list with the module's file name, so that `lib /def:` makes
# an import library for quantization_kernels_parallel.so, not exports.dll.
file(READ "${PROJECT_SOURCE_DIR}/src/exports.def" qkp_export_list)
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/install-files/exports.def"
  CONTENT "LIBRARY $<TARGET_FILE_NAME:quantization_kernels_parallel>\n${qkp_export_list}")
install(FILES "${PROJECT_BINARY_DIR}/install-files/exports.def"
  DESTINATION . COMPONENT Development)

# The runtime DLLs (windows_runtime_dlls.cmake), stripped once installed.
install(FILES ${QKP_WINDOWS_RUNTIME_DLLS} DESTINATION . COMPONENT Runtime)
install(CODE "
  foreach(dll ${QKP_WINDOWS_RUNTIME_DLL_NAMES})
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dll}\"
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()"
  COMPONENT Runtime)
