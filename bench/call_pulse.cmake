# The two-client call through PulseAudio (call_pulse/run.py) and its floor, a plain Opus +
# UDP loopback with the client's device buffers. zarnu_bench_call_pulse runs the driver
# against the Release client of build/release when it is there.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CALL_PULSE REQUIRED IMPORTED_TARGET libpulse-simple libpulse opus)
find_package(Threads REQUIRED)
add_executable(call_pulse_reference call_pulse/reference.cpp)
target_link_libraries(call_pulse_reference PRIVATE PkgConfig::CALL_PULSE Threads::Threads)
add_executable(zarnu_bench_call_pulse call_pulse/launch.cpp)
target_compile_definitions(zarnu_bench_call_pulse PRIVATE
  CALL_PULSE_DRIVER="${CMAKE_CURRENT_SOURCE_DIR}/call_pulse/run.py"
  CALL_PULSE_CLIENT="${CMAKE_SOURCE_DIR}/build/release/src/zarnu-client"
  CALL_PULSE_REFERENCE="$<TARGET_FILE:call_pulse_reference>")
add_dependencies(zarnu_bench_call_pulse call_pulse_reference)
