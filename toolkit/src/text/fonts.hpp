#pragma once
// The fonts the toolkit draws with: the default sans family, the embedded icon font
// and the colour emoji family. Call `ensure_fonts()` once a QGuiApplication exists.

#include <QString>

namespace toolkit::text {

void ensure_fonts();        // idempotent; registers the embedded icon font
QString icon_family();      // "lucide"
QString emoji_family();     // the colour emoji family found on the system, or empty
QString default_family();   // the default sans family

}  // namespace toolkit::text
