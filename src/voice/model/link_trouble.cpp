/*
 * Maps a LinkTrouble to readable text and to a short code, and turns a stored byte back into a
 * LinkTrouble. The returns after the switches serve an enum value that matches no case and give
 * the same answer as Unknown.
 */
#include "voice/model/link_trouble.hpp"

namespace zarnu::voice::model {

std::string_view trouble_text(LinkTrouble trouble) {
  switch (trouble) {
    case LinkTrouble::RelayLost:
      return "relay path lost";
    case LinkTrouble::Quiet:
      return "their side went quiet";
    case LinkTrouble::Congested:
      return "the connection was overloaded";
    case LinkTrouble::CongestedOurs:
      return "our upload was full";
    case LinkTrouble::Lossy:
      return "the connection was losing packets";
    case LinkTrouble::Unknown:
      return "the link stopped answering";
    case LinkTrouble::OurSide:
      return "our connection dropped";
  }
  return "the link stopped answering";
}

std::string_view trouble_code(LinkTrouble trouble) {
  switch (trouble) {
    case LinkTrouble::RelayLost:
      return "relay_lost";
    case LinkTrouble::Quiet:
      return "quiet";
    case LinkTrouble::Congested:
    // Both congestion kinds share one code, so the code can't tell whose side was overloaded; the
    // text can.
    case LinkTrouble::CongestedOurs:
      return "congested";
    case LinkTrouble::Lossy:
      return "lossy";
    case LinkTrouble::Unknown:
      return "unknown";
    case LinkTrouble::OurSide:
      return "our_side";
  }
  return "unknown";
}

// 4 belongs to no enumerator, so it yields nullopt just as 255 does.
std::optional<LinkTrouble> trouble_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
      return static_cast<LinkTrouble>(byte);
    default:
      return std::nullopt;
  }
}

}  // namespace zarnu::voice::model
