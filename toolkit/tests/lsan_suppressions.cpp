// Libraries under Qt that keep caches until exit: fontconfig's font sets (the font
// database) and libdbus (the xcb platform's session bus connection). Not our leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
