# Sound devices: PulseAudio's asynchronous API; rtkit over QtDBus for real-time priority.
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
find_package(Qt6 REQUIRED COMPONENTS DBus)
target_link_libraries(platform PRIVATE PkgConfig::LIBPULSE Qt6::DBus)
