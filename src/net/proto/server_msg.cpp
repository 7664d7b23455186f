/*
 * Turns one frame of JSON from the server into a ServerMsg, and separately measures a finished
 * message's lists against the client's limits. The reading accepts an array or an object, looks
 * the tag up in ServerMsg::TAGS and uses its position to pick a reader from a table with one entry
 * per alternative of the variant. One table reads straight from the text, the other from a value
 * already held in memory, which serves content that came before its tag and was refused as text.
 * The limit check is not part of deserialize, so the caller has to run over_limits on the result.
 */
#include "net/proto/server_msg.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace zarnu::net::proto {

namespace {

// Names the expected thing in refusals about the outer shape of a frame, as opposed to its
// content.
constexpr std::string_view ENVELOPE = "adjacently tagged enum ServerMsg";

template <std::size_t I, class Src>
json::Result<ServerMsg> read_variant(Src& src) {
  using T = std::variant_alternative_t<I, ServerMsg::Variant>;
  // This message and ProfileUpdated wrap a record: their content is the record itself, with no
  // object around it. The record is read first and then put into the wrapper.
  if constexpr (std::is_same_v<T, server::MsgNew>) {
    auto m = json::read<Message>(src);
    if (!m) return std::unexpected(m.error());
    return ServerMsg{server::MsgNew{std::move(*m)}};
  } else if constexpr (std::is_same_v<T, server::ProfileUpdated>) {
    auto p = json::read<Profile>(src);
    if (!p) return std::unexpected(p.error());
    return ServerMsg{server::ProfileUpdated{std::move(*p)}};
  } else {
    auto c = json::read<T>(src);
    if (!c) return std::unexpected(c.error());
    return ServerMsg{ServerMsg::Variant(std::in_place_index<I>, std::move(*c))};
  }
}

template <class Src>
using VariantReader = json::Result<ServerMsg> (*)(Src&);

// Expands to one function pointer per index: for the indices 0, 1, 2 it gives read_variant<0>,
// read_variant<1>, read_variant<2>. The size follows the variant, so a new alternative gets its
// entry without a change here.
template <class Src, std::size_t... I>
constexpr std::array<VariantReader<Src>, sizeof...(I)> reader_table(std::index_sequence<I...>) {
  return {&read_variant<I, Src>...};
}

// Built at compile time. Entry i belongs to TAGS[i], which holds as long as TAGS and the variant
// are in the same order.
constexpr auto TEXT_READERS =
    reader_table<json::Reader>(std::make_index_sequence<std::variant_size_v<ServerMsg::Variant>>{});
constexpr auto BUFFERED_READERS = reader_table<json::BufferedSource>(
    std::make_index_sequence<std::variant_size_v<ServerMsg::Variant>>{});

// The index is used unchecked and must be a valid position in the variant. The content is passed
// as non-const, so count it as used up afterwards.
json::Result<ServerMsg> read_buffered(std::size_t index, json::BufferedContent& content) {
  json::BufferedSource source(content);
  return BUFFERED_READERS[index](source);
}

template <std::size_t I>
json::Result<ServerMsg> read_buffered_at(json::BufferedContent& content) {
  return read_buffered(I, content);
}

// The tag: a string naming one of the variants.
json::Result<std::size_t> read_tag(json::Reader& r) {
  // Looks at the kind before reading, so that a tag such as 5 is refused as a wrong type, with the
  // words the reader of a tag would expect.
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::String) return std::unexpected(r.invalid_type("variant identifier"));
  // Room for read_string to work in. It has to live until the tag has been looked up.
  std::string scratch;
  auto tag = r.read_string(scratch);
  if (!tag) return std::unexpected(tag.error());
  auto index = ServerMsg::match_tag(*tag);
  // match_tag knows nothing of the text, so its reason is raised again through the reader.
  if (!index) return std::unexpected(r.error(index.error().reason));
  return index;
}

// The array form [tag, content].
json::Result<ServerMsg> read_pair(json::Reader& r) {
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  // Has to be asked before each element, and false means that the array has ended. An empty array
  // is refused with length 0, one that holds just a tag with length 1.
  auto more = r.next_element();
  if (!more) return std::unexpected(more.error());
  if (!*more)
    return std::unexpected(r.error(fmt::format("invalid length 0, expected {}", ENVELOPE)));
  auto index = read_tag(r);
  if (!index) return std::unexpected(index.error());
  more = r.next_element();
  if (!more) return std::unexpected(more.error());
  if (!*more)
    return std::unexpected(r.error(fmt::format("invalid length 1, expected {}", ENVELOPE)));
  // In this form the tag has been read by now, so the content goes straight to its reader and
  // needs none of the guessing of the object form.
  auto msg = TEXT_READERS[*index](r);
  if (!msg) return msg;
  // The array must close after its two elements.
  if (auto end = r.end_sequence_exact(2); !end) return std::unexpected(end.error());
  return msg;
}

bool is_space(char c) {
  // The four characters JSON allows as white space. std::isspace would take more and depends on
  // the locale.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The tag of a frame that ends in ,"t":"<tag>"}, read backwards: only a guess, which the
// reading forward confirms or drops.
std::optional<std::size_t> trailing_tag(std::string_view frame) {
  // Bounds the walk back through the name to at most 65 steps, so a long string at the end of a
  // frame costs little.
  constexpr std::size_t LONGEST_TAG = 64;
  // Everything from here on has been matched. The position moves towards the front as the pieces
  // are found.
  std::size_t end = frame.size();
  // Passes over white space before the word and then steps over the word itself. After a failure
  // end may have moved past that space, which does no harm because the callers then give up.
  auto expect = [&](std::string_view word) {
    while (end > 0 && is_space(frame[end - 1])) --end;
    if (end < word.size() || frame.substr(end - word.size(), word.size()) != word) return false;
    end -= word.size();
    return true;
  };
  // A frame ending in "t":"abc"} is taken apart from the right: the brace, the closing quote, the
  // name abc, then the opening quote, the colon and the key.
  if (!expect("}") || !expect("\"")) return std::nullopt;
  const std::size_t name_end = end;
  // A backslash also stops the walk, and the opening quote is then not found. A tag written with
  // escapes is thus not guessed, though the reading forward still understands it.
  while (end > 0 && name_end - end <= LONGEST_TAG && frame[end - 1] != '"' &&
         frame[end - 1] != '\\')
    --end;
  const std::string_view name = frame.substr(end, name_end - end);
  // What stands before the key is not examined, so the match may be wrong. That costs time but not
  // correctness, since the guess counts only if the tag read later is the same.
  if (!expect("\"") || !expect(":") || !expect("\"t\"")) return std::nullopt;
  // Searches by itself and not through match_tag, which would build an error text for a miss that
  // is no error here.
  for (std::size_t i = 0; i < ServerMsg::TAGS.size(); ++i)
    if (ServerMsg::TAGS[i] == name) return i;
  return std::nullopt;
}

}  // namespace

// An exact comparison from the front. The position returned is used directly as the index into the
// reader tables, and a miss names the full list of tags.
json::Result<std::size_t> ServerMsg::match_tag(std::string_view tag) {
  for (std::size_t i = 0; i < TAGS.size(); ++i)
    if (TAGS[i] == tag) return i;
  return std::unexpected(json::Error::plain(
      fmt::format("unknown variant `{}`, expected {}", tag, json::expected_one_of(TAGS))));
}

// In the object form "t" and "d" may come in either order, each at most once, and other keys are
// passed over.
json::Result<ServerMsg> ServerMsg::deserialize(std::string_view frame) {
  json::Reader r(frame);
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::Kind::Array) {
    auto msg = read_pair(r);
    if (!msg) return msg;
    // Comes after the message has been read, so a fault inside the message is reported ahead of
    // leftover text behind it.
    if (auto end = r.finish(); !end) return std::unexpected(end.error());
    return msg;
  }
  if (*kind != json::Kind::Object) return std::unexpected(r.invalid_type(ENVELOPE));
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());

  // When the loop ends with both a tag and a content seen, msg is set: each path through the two
  // branches either fills it or returns a refusal.
  std::optional<std::size_t> tag;
  std::optional<ServerMsg> msg;
  // A content met before its tag is read from the text once, without being held as a
  // value: as the tag the frame's end names, when that reading takes it, else checked and
  // passed over and read once the tag is known. Where the reading from the text refuses,
  // the content is read into a value and the refusal is that of reading the value, as if
  // it had been held all along. The readings of the text keep their skips within the
  // nesting limit, so they take only what the value would hold.
  std::optional<json::Reader> content_at;
  std::optional<std::size_t> guessed_tag;
  std::optional<ServerMsg> guessed;
  std::optional<json::BufferedContent> held;
  bool seen_content = false;
  std::string scratch;
  for (;;) {
    auto key = r.next_key(scratch);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "t") {
      if (tag) return std::unexpected(r.error("duplicate field `t`"));
      auto index = read_tag(r);
      if (!index) return std::unexpected(index.error());
      tag = *index;
      // The guess was right and the content has already been read in full, so it is taken without
      // a second reading.
      if (guessed && guessed_tag == tag) {
        msg = std::move(*guessed);
      } else if (content_at) {
        // Works on a copy: r already stands behind the tag and must go on from there, and
        // content_at is still needed if this reading refuses. A wrong guess also ends up here,
        // because content_at was kept.
        json::Reader from_text = *content_at;
        from_text.keep_skips_within_limit(true);
        if (auto read = TEXT_READERS[*tag](from_text)) {
          msg = std::move(*read);
        } else {
          // Starts again at the content, not at r. If even the value cannot be built, that error
          // is the refusal. Otherwise the buffered reading below decides.
          auto value = content_at->read_value();
          if (!value) return std::unexpected(value.error());
          held = std::move(*value);
        }
      }
      // Drops what was saved from the early content, whichever way it was used.
      content_at.reset();
      guessed.reset();
      // Filled either just above or by the "d" branch, when the quick skip had failed there.
      if (held) {
        auto read = read_buffered(*tag, *held);
        // An error from a held value has no place in the text, so it is given the position of r,
        // which by now is behind the tag.
        if (!read) return std::unexpected(read.error().located(r.position()));
        msg = std::move(*read);
        held.reset();
      }
    } else if (**key == "d") {
      if (seen_content) return std::unexpected(r.error("duplicate field `d`"));
      seen_content = true;
      // The usual order, tag first: one reading from the text, with nothing saved.
      if (tag) {
        auto read = TEXT_READERS[*tag](r);
        if (!read) return std::unexpected(read.error());
        msg = std::move(*read);
        continue;
      }
      // Saved before anything of the content is consumed. Both the second reading and the fallback
      // depend on this exact position.
      content_at = r;
      if ((guessed_tag = trailing_tag(frame))) {
        json::Reader from_text = r;
        from_text.keep_skips_within_limit(true);
        if (auto read = TEXT_READERS[*guessed_tag](from_text)) {
          guessed = std::move(*read);
          // Jumps over the content just read. The copy brings its stricter skip setting along,
          // which has to be switched off again for the rest of the frame.
          r = from_text;
          r.keep_skips_within_limit(false);
          continue;
        }
      }
      // Reached without a guess, or when the guessed reader refused. The content is checked here
      // but not decoded, since its type is not known yet.
      if (auto skipped = r.skip_value_within_limit(); !skipped) {
        // read_value() gives the refusal, or takes what the quick check doubted.
        r = *content_at;
        // Cleared so that the tag branch uses the held value and does not read the text again.
        content_at.reset();
        auto value = r.read_value();
        if (!value) return std::unexpected(value.error());
        held = std::move(*value);
      }
    } else {
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
    }
  }
  // A missing tag is reported before a missing content, so {} is refused for `t`.
  if (!tag) return std::unexpected(r.error("missing field `t`"));
  if (!seen_content) return std::unexpected(r.error("missing field `d`"));
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return std::move(*msg);
}

// The functions from here on each fix one position of the variant at compile time and take over
// the buffered content by value. The numbers are written by hand, so a change in the variant's
// order has to be carried through them. Positions 1 and 2 have no function in this group.
json::Result<ServerMsg> read_ready_content(json::BufferedContent c) {
  return read_buffered_at<0>(c);
}
json::Result<ServerMsg> read_msg_edited_content(json::BufferedContent c) {
  return read_buffered_at<3>(c);
}
json::Result<ServerMsg> read_msg_deleted_content(json::BufferedContent c) {
  return read_buffered_at<4>(c);
}
json::Result<ServerMsg> read_presence_content(json::BufferedContent c) {
  return read_buffered_at<5>(c);
}
json::Result<ServerMsg> read_voice_roster_content(json::BufferedContent c) {
  return read_buffered_at<6>(c);
}
json::Result<ServerMsg> read_voice_state_content(json::BufferedContent c) {
  return read_buffered_at<7>(c);
}
json::Result<ServerMsg> read_rtc_offer_content(json::BufferedContent c) {
  return read_buffered_at<8>(c);
}
json::Result<ServerMsg> read_rtc_answer_content(json::BufferedContent c) {
  return read_buffered_at<9>(c);
}
json::Result<ServerMsg> read_rtc_ice_content(json::BufferedContent c) {
  return read_buffered_at<10>(c);
}
json::Result<ServerMsg> read_error_content(json::BufferedContent c) {
  return read_buffered_at<11>(c);
}
json::Result<ServerMsg> read_channel_created_content(json::BufferedContent c) {
  return read_buffered_at<12>(c);
}
json::Result<ServerMsg> read_channel_renamed_content(json::BufferedContent c) {
  return read_buffered_at<13>(c);
}
json::Result<ServerMsg> read_activity_content(json::BufferedContent c) {
  return read_buffered_at<14>(c);
}
json::Result<ServerMsg> read_stream_state_content(json::BufferedContent c) {
  return read_buffered_at<15>(c);
}
json::Result<ServerMsg> read_debug_audio_request_content(json::BufferedContent c) {
  return read_buffered_at<16>(c);
}
json::Result<ServerMsg> read_echo_blamed_content(json::BufferedContent c) {
  return read_buffered_at<17>(c);
}
json::Result<ServerMsg> read_stream_viewers_content(json::BufferedContent c) {
  return read_buffered_at<18>(c);
}
json::Result<ServerMsg> read_stream_watch_content(json::BufferedContent c) {
  return read_buffered_at<19>(c);
}
json::Result<ServerMsg> read_stream_leave_content(json::BufferedContent c) {
  return read_buffered_at<20>(c);
}
json::Result<ServerMsg> read_stream_offer_content(json::BufferedContent c) {
  return read_buffered_at<21>(c);
}
json::Result<ServerMsg> read_stream_answer_content(json::BufferedContent c) {
  return read_buffered_at<22>(c);
}
json::Result<ServerMsg> read_stream_ice_content(json::BufferedContent c) {
  return read_buffered_at<23>(c);
}

namespace {

// True when T is exactly one of Ts, and false for an empty list.
template <class T, class... Ts>
concept OneOf = (std::is_same_v<T, Ts> || ...);

// Counts a message's lists against their limits; the first over its limit is the refusal.
class ListCheck {
 public:
  // Keeps a view, so the tag's text must outlive the check.
  explicit ListCheck(std::string_view tag) : tag_(tag) {}
  void count(std::size_t n, std::size_t limit, std::string_view what) {
    // Exactly the limit is still accepted: with a limit of 3, three entries pass and four are
    // refused. Later lists cannot replace the first refusal, so the order of the calls decides
    // which one is reported.
    if (!refusal_ && n > limit)
      refusal_ = fmt::format("\"{}\" lists {} {}, more than the {} this client takes", tag_, n,
                             what, limit);
  }
  // Moves the text out, hence callable only on an expiring object.
  std::optional<std::string> refusal() && { return std::move(refusal_); }

 private:
  std::string_view tag_;
  std::optional<std::string> refusal_;
};

// One overload per message: a message without one does not compile.
struct CheckLists {
  // A reference, so the const call operators can still record a refusal in the caller's object.
  ListCheck& check;

  void operator()(const server::Ready& r) const {
    check.count(r.channels.size(), MAX_LISTED_CHANNELS, "channels");
    check.count(r.users.size(), MAX_LISTED_USERS, "users");
    check.count(r.online.size(), MAX_LISTED_USERS, "online users");
    check.count(r.voice.size(), MAX_LISTED_CHANNELS, "voice rooms");
    // The lists are summed over the rooms, because many rooms with modest lists could otherwise
    // exceed the limit together. Rooms with 3 and 4 members count as 7.
    std::size_t members = 0, states = 0;
    for (const auto& room : r.voice) {
      members += room.members.size();
      states += room.states.size();
    }
    check.count(members, MAX_LISTED_USERS, "voice room members");
    check.count(states, MAX_LISTED_USERS, "voice states");
    check.count(r.ice.size(), MAX_LISTED_TYPES, "ICE servers");
    // An absent list is not counted, which comes to the same as an empty one.
    if (r.activities) check.count(r.activities->size(), MAX_LISTED_USERS, "activities");
    if (r.streams) {
      check.count(r.streams->size(), MAX_LISTED_STREAMS, "streams");
      // Summed over the streams, like the members of the rooms above.
      std::size_t viewers = 0;
      for (const auto& stream : *r.streams) viewers += stream.viewers.size();
      check.count(viewers, MAX_LISTED_USERS, "stream viewers");
    }
    check.count(r.upload_types.size(), MAX_LISTED_TYPES, "upload types");
    if (r.profiles) check.count(r.profiles->size(), MAX_LISTED_USERS, "profiles");
  }
  void operator()(const server::VoiceRoster& roster) const {
    check.count(roster.members.size(), MAX_LISTED_USERS, "members");
    check.count(roster.states.size(), MAX_LISTED_USERS, "voice states");
    // The three lists are measured one by one and not as a sum, so each may reach the limit by
    // itself.
    check.count(roster.suspended.size(), MAX_LISTED_USERS, "suspended members");
  }
  void operator()(const server::StreamViewers& viewers) const {
    check.count(viewers.viewers.size(), MAX_LISTED_USERS, "viewers");
  }
  // No list the client bounds.
  template <class M>
  requires OneOf<M, server::MsgNew, server::ProfileUpdated, server::MsgEdited, server::MsgDeleted,
                 server::Presence, server::VoiceState, server::RtcOffer, server::RtcAnswer,
                 server::RtcIce, server::Error, server::ChannelCreated, server::ChannelRenamed,
                 server::Activity, server::StreamState, server::DebugAudioRequest,
                 server::EchoBlamed, server::StreamWatch, server::StreamLeave, server::StreamOffer,
                 server::StreamAnswer, server::StreamIce>
  void operator()(const M&) const {}
};

}  // namespace

// Returns the refusal text, or nullopt when the lists are within their limits. The message is left
// unchanged, and as it has been read by then, this bounds what the client goes on to use and not
// the cost of reading.
std::optional<std::string> over_limits(const ServerMsg& msg) {
  ListCheck check(msg.tag());
  std::visit(CheckLists{check}, msg.value);
  return std::move(check).refusal();
}

}  // namespace zarnu::net::proto
