// Libraries under Qt that keep caches until exit: fontconfig's font sets, libdbus and Qt
// D-Bus's bus connections. Not our leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libQt6DBus.so\n";
}
