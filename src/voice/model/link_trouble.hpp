// Why a link fell, and the notes a link change leaves for the glue to log and report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zarnu::voice::model {

// Stored as one byte; 255 means none.
enum class LinkTrouble : std::uint8_t {
  Congested = 0,      // not ours
  CongestedOurs = 1,  // we were streaming
  RelayLost = 2,
  Quiet = 3,
  Lossy = 5,
  Unknown = 6,
  OurSide = 7,
};
inline constexpr std::uint8_t NO_TROUBLE = 255;

// "relay path lost", "their side went quiet", … (the panel's and the report's text).
std::string_view trouble_text(LinkTrouble trouble);
// "relay_lost", "quiet", "congested", "lossy", "unknown", "our_side".
std::string_view trouble_code(LinkTrouble trouble);

inline std::uint8_t trouble_byte(std::optional<LinkTrouble> trouble) {
  return trouble ? static_cast<std::uint8_t>(*trouble) : NO_TROUBLE;
}
// The trouble of a stored byte; none for 255 and for bytes no trouble has.
std::optional<LinkTrouble> trouble_from_byte(std::uint8_t byte);

enum class Recovery : std::uint8_t { None, IceRestart, NewConnection };

namespace note {
// The link is connected again.
struct Back {
  Recovery recovery = Recovery::None;
  float recovery_secs = 0.0f;
  float down_secs = 0.0f;
  LinkTrouble trouble = LinkTrouble::Unknown;
  bool operator==(const Back&) const = default;
};
// The text of a "voice-link" report.
struct Report {
  std::string text;
  bool operator==(const Report&) const = default;
};
// The link just fell.
struct Dropped {
  std::string text;
  LinkTrouble trouble = LinkTrouble::Unknown;
  bool operator==(const Dropped&) const = default;
};
}  // namespace note

using LinkNote = std::variant<note::Back, note::Report, note::Dropped>;

}  // namespace zarnu::voice::model
