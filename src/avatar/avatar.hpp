// Avatar helpers shared by every view that shows a user: the accent colours a profile may
// pick, the placeholder colours and the placeholder letter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <toolkit/geometry.hpp>

namespace zarnu::avatar {

struct Accent {
  std::string_view name;
  std::string_view value;  // "#RRGGBB"
};

inline constexpr std::array<Accent, 8> ACCENTS{{{"mint", "#34D399"},
                                                {"sky", "#5EB8F5"},
                                                {"violet", "#A78BFA"},
                                                {"rose", "#F472B6"},
                                                {"orange", "#FB923C"},
                                                {"lime", "#A3E635"},
                                                {"teal", "#2DD4BF"},
                                                {"pearl", "#E2E8F0"}}};

inline constexpr std::array<toolkit::Color, 8> PLACEHOLDER_COLORS{
    toolkit::Color::hex(0x2F6F5E), toolkit::Color::hex(0x3B5BA9), toolkit::Color::hex(0x7A4FB0),
    toolkit::Color::hex(0xA8446F), toolkit::Color::hex(0x9A4E28), toolkit::Color::hex(0x556E1C),
    toolkit::Color::hex(0x805500), toolkit::Color::hex(0x2E6A7A)};

// The colour of a stored accent when it is one of the eight values (any letter case).
std::optional<toolkit::Color> accent_color(const std::optional<std::string>& stored);

// The placeholder text: the name's first character in upper case, "?" for a blank name.
std::string initial(std::string_view name);

// The placeholder disc of a user without an accent.
toolkit::Color placeholder_color(std::int64_t user_id);

}  // namespace zarnu::avatar
