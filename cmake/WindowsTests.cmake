# The Windows build's tests: the same end-to-end cases, run by the native test
# runner against device-console.exe under Wine. The runner is built with the
# host's compiler in a build of its own.
include(ExternalProject)
set(runner_dir ${CMAKE_BINARY_DIR}/native-test-runner)
ExternalProject_Add(native-test-runner
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${runner_dir}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
             -DDEVICE_ADDRESS=${DEVICE_ADDRESS} -DDEVICE_PORT=${DEVICE_PORT}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target e2e-tests
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)

# Debian's wine64 keeps its loader off PATH.
find_program(WINE_LOADER NAMES wine64 PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine REQUIRED)

# One process for every case: one Wine prefix and one wineserver, made inside
# the runner's private network namespace, so the cases run one after another.
add_test(NAME windows.e2e COMMAND ${runner_dir}/tests/e2e-tests)
set_tests_properties(windows.e2e PROPERTIES
  ENVIRONMENT "DEVICE_CONSOLE=$<TARGET_FILE:device-console>;DEVICE_CONSOLE_WINE=${WINE_LOADER};DEVICE_CONSOLE_BUDGET=30"
  TIMEOUT 1800)
