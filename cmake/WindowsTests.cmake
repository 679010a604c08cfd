# The Windows build's tests: the same end-to-end cases, run by the native test
# runner against device-console.exe under Wine. The runner is built with the
# host's compiler in a build of its own.
include(ExternalProject)
set(runner_dir ${CMAKE_BINARY_DIR}/native-test-runner)
ExternalProject_Add(native-test-runner
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${runner_dir}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
             -DDEVICE_ADDRESS=${DEVICE_ADDRESS} -DDEVICE_PORT=${DEVICE_PORT}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target e2e-tests
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)

# The unit tests, cross-built against Debian's GoogleTest source and run under
# Wine by the runner.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
add_executable(unit-tests ${PROJECT_SOURCE_DIR}/tests/utf8_test.cpp)
target_link_libraries(unit-tests PRIVATE utf8 GTest::gtest_main)
target_link_options(unit-tests PRIVATE -static)

# Launchers: one runs the client in its console and reports the console's
# modes; one runs it without standard handles.
add_executable(console-modes ${PROJECT_SOURCE_DIR}/tests/console_modes.cpp)
add_executable(no-std-handles ${PROJECT_SOURCE_DIR}/tests/no_std_handles.cpp)
foreach(launcher console-modes no-std-handles)
  target_link_options(${launcher} PRIVATE -static -municode)
endforeach()

# One process for every case: one Wine prefix and one wineserver, made inside
# the runner's private network namespace, so the cases run one after another.
set(windows_test_environment
  DEVICE_CONSOLE=$<TARGET_FILE:device-console>
  DEVICE_CONSOLE_WINE=${WINE_LOADER}
  DEVICE_CONSOLE_UNIT_TESTS=$<TARGET_FILE:unit-tests>
  DEVICE_CONSOLE_MODES=$<TARGET_FILE:console-modes>
  DEVICE_CONSOLE_NO_STD_HANDLES=$<TARGET_FILE:no-std-handles>
  DEVICE_CONSOLE_BUDGET=30)
add_test(NAME windows.e2e COMMAND ${runner_dir}/tests/e2e-tests)
set_tests_properties(windows.e2e PROPERTIES
  ENVIRONMENT "${windows_test_environment}"
  TIMEOUT 1800)
