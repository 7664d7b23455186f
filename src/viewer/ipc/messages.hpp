// The messages of the viewer's line protocol: what the main client writes to a viewer
// (`ToViewer`) and what a viewer writes back (`FromViewer`), with the records they carry.
// Each content record declares its fields in written order.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/secret.hpp>

#include "config/stream_settings.hpp"
#include "json/fields.hpp"
#include "net/api_bodies.hpp"  // the JSON form of platform::Secret
#include "net/proto/records.hpp"

namespace zarnu::viewer::ipc {

using config::WindowRect;

// The ICE settings handed to a viewer. Its debug form hides the TURN credential.
struct IceWire {
  std::vector<std::string> stun;
  // IceWire::from sets the three TURN fields together, but each is a separate optional key in the
  // JSON, so a record that was read may hold only some of them.
  std::optional<std::string> turn_url;
  std::optional<std::string> turn_username;
  // Kept as a Secret, so the text is reached through expose(). debug_text shows only whether a
  // credential is present.
  std::optional<platform::Secret> turn_credential;
  bool force_relay = false;

  // Flattens the nested TURN entry of the configuration into separate fields. force_relay is
  // copied whether or not there is a TURN entry.
  static IceWire from(const config::IceConfig& ice);
  // Written by hand to compare the credentials through expose(). The defaulted comparison of Hello
  // relies on it.
  bool operator==(const IceWire& other) const;
};
// The std::type_identity parameter only names the type, so the schema can be had without an
// IceWire object. It also lets argument-dependent lookup find this function in the record's own
// namespace.
constexpr auto json_schema(std::type_identity<IceWire>) {
  using I = IceWire;
  return json::schema<I>("struct IceWire", json::Form::Record, json::defaulted("stun", &I::stun),
                         json::optional("turn_url", &I::turn_url),
                         json::optional("turn_username", &I::turn_username),
                         json::optional("turn_credential", &I::turn_credential),
                         json::defaulted("force_relay", &I::force_relay));
}
std::ostream& operator<<(std::ostream& out, const IceWire& ice);
// The stream operator, the fmt formatter and the printing of a Hello all use this text, so the
// credential is hidden in one place. A new secret field has to be hidden there too.
std::string debug_text(const IceWire& ice);

namespace to_viewer {
// Carries the streamer, title and ICE settings, along with the same four playback settings that
// Prefs sends.
struct Hello {
  net::proto::User streamer;
  std::string title;
  IceWire ice;
  // None when no rectangle is given, which is different from a rectangle of zeros.
  std::optional<WindowRect> window;
  bool fullscreen = false;
  bool show_stats = false;
  std::uint32_t delay_ms = 0;
  bool delay_auto = false;
  // Prefs starts from the same 0.8, and both schemas mark the key as defaulted, so the two values
  // should change together.
  float volume = 0.8f;
  bool operator==(const Hello&) const = default;
};
constexpr auto json_schema(std::type_identity<Hello>) {
  using S = Hello;
  return json::schema<S>(
      "struct variant ToViewer::Hello", json::Form::ObjectOnly,
      json::required("streamer", &S::streamer), json::required("title", &S::title),
      json::required("ice", &S::ice), json::optional("window", &S::window),
      json::defaulted("fullscreen", &S::fullscreen), json::defaulted("show_stats", &S::show_stats),
      json::defaulted("delay_ms", &S::delay_ms), json::defaulted("delay_auto", &S::delay_auto),
      json::defaulted("volume", &S::volume));
}
std::ostream& operator<<(std::ostream& out, const Hello& hello);

// Holds full values, not changes: a key left out stands for the field's default, not for the
// setting in force.
struct Prefs {
  std::uint32_t delay_ms = 0;
  bool delay_auto = false;
  bool show_stats = false;
  float volume = 0.8f;
  bool operator==(const Prefs&) const = default;
};
// delay_ms and show_stats must be present, though Hello lets both be left out. Without the other
// two keys, delay_auto is false and volume is 0.8.
constexpr auto json_schema(std::type_identity<Prefs>) {
  using S = Prefs;
  return json::schema<S>(
      "struct variant ToViewer::Prefs", json::Form::ObjectOnly,
      json::required("delay_ms", &S::delay_ms), json::defaulted("delay_auto", &S::delay_auto),
      json::required("show_stats", &S::show_stats), json::defaulted("volume", &S::volume));
}

// The session description travels as one JSON string, and nothing here looks inside it.
// from_viewer::Answer has the same shape for the way back.
struct Offer {
  std::string sdp;
  bool operator==(const Offer&) const = default;
};
constexpr auto json_schema(std::type_identity<Offer>) {
  return json::schema<Offer>("struct variant ToViewer::Offer", json::Form::ObjectOnly,
                             json::required("sdp", &Offer::sdp));
}

// The candidate is JSON text inside a JSON string, so its quotes are escaped on the line and it
// needs a second parse after this one.
struct Ice {
  std::string candidate;  // the JSON text of one RTCIceCandidateInit
  bool operator==(const Ice&) const = default;
};
constexpr auto json_schema(std::type_identity<Ice>) {
  return json::schema<Ice>("struct variant ToViewer::Ice", json::Form::ObjectOnly,
                           json::required("candidate", &Ice::candidate));
}

// Without a json_schema the line is just {"t":"ended"}. Giving this type a schema would make "d"
// required, and lines in the short form would then be refused.
struct Ended {
  bool operator==(const Ended&) const = default;
};
// Has no fields, as with Ended, so two of them are always equal. The variant's index is what tells
// a Stop from an Ended.
struct Stop {
  bool operator==(const Stop&) const = default;
};
}  // namespace to_viewer

// A new message needs its type in Variant and its tag at the same position in TAGS, with the
// array's size raised to match.
struct ToViewer {
  using Variant = std::variant<to_viewer::Hello, to_viewer::Prefs, to_viewer::Offer, to_viewer::Ice,
                               to_viewer::Ended, to_viewer::Stop>;
  // Offer is the third alternative, so index 2 gives "offer". Swapping two tags would still
  // compile but send messages under the wrong name.
  static constexpr std::array<std::string_view, 6> TAGS = {"hello", "prefs", "offer",
                                                           "ice",   "ended", "stop"};
  // Appears in refusals of the envelope, as in "invalid length 0, expected adjacently tagged enum
  // ToViewer".
  static constexpr std::string_view NAME = "ToViewer";

  // A default-made ToViewer holds the first alternative, an empty Hello.
  Variant value;
  bool operator==(const ToViewer&) const = default;
  // The variant must hold a value: one left valueless by an exception has an index outside TAGS.
  // The returned view points at static text and outlives the message.
  std::string_view tag() const { return TAGS[value.index()]; }
};
// The line, except for a hello, whose ICE settings show in their debug form.
std::ostream& operator<<(std::ostream& out, const ToViewer& message);

namespace from_viewer {
struct Answer {
  std::string sdp;
  bool operator==(const Answer&) const = default;
};
constexpr auto json_schema(std::type_identity<Answer>) {
  return json::schema<Answer>("struct variant FromViewer::Answer", json::Form::ObjectOnly,
                              json::required("sdp", &Answer::sdp));
}

// A separate type from to_viewer::Ice despite the same field, so a candidate for one direction
// cannot be put into the other direction's message by mistake.
struct Ice {
  std::string candidate;  // the JSON text of one RTCIceCandidateInit
  bool operator==(const Ice&) const = default;
};
constexpr auto json_schema(std::type_identity<Ice>) {
  return json::schema<Ice>("struct variant FromViewer::Ice", json::Form::ObjectOnly,
                           json::required("candidate", &Ice::candidate));
}

// One line carries the whole set of figures, so a reader needs no earlier Status to make sense of
// it.
struct Status {
  std::string link;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float fps = 0;
  std::uint32_t kbps = 0;
  std::uint64_t decode_errors = 0;
  std::uint32_t delay_ms = 0;
  std::uint32_t audio_kbps = 0;
  std::string codec;
  bool operator==(const Status&) const = default;
};
// The last three keys may be missing and then read as 0, 0 and an empty codec. The others are
// required, even when their value is 0.
constexpr auto json_schema(std::type_identity<Status>) {
  using S = Status;
  return json::schema<S>(
      "struct variant FromViewer::Status", json::Form::ObjectOnly, json::required("link", &S::link),
      json::required("width", &S::width), json::required("height", &S::height),
      json::required("fps", &S::fps), json::required("kbps", &S::kbps),
      json::required("decode_errors", &S::decode_errors), json::defaulted("delay_ms", &S::delay_ms),
      json::defaulted("audio_kbps", &S::audio_kbps), json::defaulted("codec", &S::codec));
}

struct Volume {
  // The key is required, so this 0 is only the start value of a new object and not a fallback for
  // a line that lacks it.
  float volume = 0;
  bool operator==(const Volume&) const = default;
};
constexpr auto json_schema(std::type_identity<Volume>) {
  return json::schema<Volume>("struct variant FromViewer::Volume", json::Form::ObjectOnly,
                              json::required("volume", &Volume::volume));
}

// The rectangle sits under its own key, so the content is {"rect":...} and not the bare rectangle.
struct Window {
  WindowRect rect;
  bool operator==(const Window&) const = default;
};
constexpr auto json_schema(std::type_identity<Window>) {
  return json::schema<Window>("struct variant FromViewer::Window", json::Form::ObjectOnly,
                              json::required("rect", &Window::rect));
}

struct Report {
  std::string message;
  bool operator==(const Report&) const = default;
};
constexpr auto json_schema(std::type_identity<Report>) {
  return json::schema<Report>("struct variant FromViewer::Report", json::Form::ObjectOnly,
                              json::required("message", &Report::message));
}

// Has a schema, unlike Ended and Stop, so {"t":"closed"} alone is refused for its missing "d". An
// empty reason still has to be written out.
struct Closed {
  std::string reason;
  bool operator==(const Closed&) const = default;
};
constexpr auto json_schema(std::type_identity<Closed>) {
  return json::schema<Closed>("struct variant FromViewer::Closed", json::Form::ObjectOnly,
                              json::required("reason", &Closed::reason));
}
}  // namespace from_viewer

// Follows the same pairing as ToViewer, by position: Status is the third alternative, and TAGS[2]
// is "status".
struct FromViewer {
  using Variant =
      std::variant<from_viewer::Answer, from_viewer::Ice, from_viewer::Status, from_viewer::Volume,
                   from_viewer::Window, from_viewer::Report, from_viewer::Closed>;
  static constexpr std::array<std::string_view, 7> TAGS = {"answer", "ice",    "status", "volume",
                                                           "window", "report", "closed"};
  static constexpr std::string_view NAME = "FromViewer";

  Variant value;
  bool operator==(const FromViewer&) const = default;
  std::string_view tag() const { return TAGS[value.index()]; }
};
// Prints the full line for each kind of message, with no special case such as Hello has, so a
// secret added to one of these records would show.
std::ostream& operator<<(std::ostream& out, const FromViewer& message);

}  // namespace zarnu::viewer::ipc

// Built on the string_view formatter, so width and alignment in a format string apply to the debug
// text as a whole.
template <>
struct fmt::formatter<zarnu::viewer::ipc::IceWire> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const zarnu::viewer::ipc::IceWire& ice, Context& ctx) const {
    // The temporary string from debug_text lives until this call returns, so the view made from it
    // stays valid while it is copied out.
    return fmt::formatter<std::string_view>::format(zarnu::viewer::ipc::debug_text(ice), ctx);
  }
};
