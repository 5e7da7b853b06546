# Install rules of a Python wheel (scikit-build-core sets SKBUILD and makes
# the prefix the wheel's package root): the module and the linear library go
# inside the package, in lib/, where the package loads them first, beside
# the version file.
set(qkp_wheel_package quantization_kernels_parallel)
configure_file("${CMAKE_CURRENT_LIST_DIR}/_version.py.in"
  "${PROJECT_BINARY_DIR}/wheel-files/_version.py" @ONLY)
install(TARGETS quantization_kernels_parallel quantization_kernels_linear
  LIBRARY DESTINATION ${qkp_wheel_package}/lib COMPONENT Wheel)
install(FILES "${PROJECT_BINARY_DIR}/wheel-files/_version.py"
  DESTINATION ${qkp_wheel_package} COMPONENT Wheel)
# The OpenMP runtime that the package loads as a last resort, with its
# licence, where the wheel's build provides one (scripts/build-wheel).
set(QKP_WHEEL_OPENMP_RUNTIME_DIR "" CACHE PATH
  "Directory holding a libgomp.so.1 and its licence for the wheel")
if(QKP_WHEEL_OPENMP_RUNTIME_DIR)
  install(FILES "${QKP_WHEEL_OPENMP_RUNTIME_DIR}/libgomp.so.1"
    DESTINATION ${qkp_wheel_package}/lib/openmp COMPONENT Wheel)
  install(FILES "${QKP_WHEEL_OPENMP_RUNTIME_DIR}/COPYING3"
    "${QKP_WHEEL_OPENMP_RUNTIME_DIR}/COPYING.RUNTIME"
    DESTINATION ${qkp_wheel_package}/lib/openmp COMPONENT Wheel)
endif()
