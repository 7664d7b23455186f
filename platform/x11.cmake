# The X11 desktop: the global key hook (XInput 2 raw events), the window and monitor
# lists (EWMH, XRandR) behind platform/key_hook.hpp and platform/desktop.hpp, and the
# screen capture (XComposite, XDamage, XShm) behind platform/capture.hpp.
pkg_check_modules(X11_DESKTOP REQUIRED IMPORTED_TARGET x11 xi xrandr xcomposite xdamage xext)
target_link_libraries(platform PRIVATE PkgConfig::X11_DESKTOP)
