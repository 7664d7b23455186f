// Leak suppressions for programs that use OpenGL: those of the other toolkit tests
// (fontconfig's font sets, libdbus's session bus connection) and Mesa's, whose drivers keep
// objects until exit. glvnd unloads the drivers before LSan looks, leaving stacks without
// names to match, so they are kept loaded.

#include <dlfcn.h>

#include <initializer_list>

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:swrast_dri.so\nleak:libGLX_mesa.so\n"
         "leak:libLLVM\n";
}

namespace {

__attribute__((constructor)) void keep_gl_drivers_loaded() {
  for (const char* name : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
    dlopen(name, RTLD_LAZY | RTLD_NODELETE);
}

}  // namespace
