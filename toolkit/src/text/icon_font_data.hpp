#pragma once
// The bytes of the embedded icon font (lucide.ttf), generated at build time.

#include <string_view>

namespace toolkit::text::detail {

std::string_view icon_font_data();

}  // namespace toolkit::text::detail
