// Ids of the server's records: 64-bit signed integers (users, channels, messages) and
// texts (attachments). Plain JSON numbers and strings on the wire.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "json/fields.hpp"

namespace zarnu::net::proto {

namespace json = zarnu::json;

// Tag is used for its type alone and takes no room in the id. It keeps user, channel and message
// ids from being assigned to or compared with one another.
template <class Tag>
struct IntId {
  std::int64_t value = 0;
  // Orders by number, and as it is defaulted it also declares the equality operator.
  auto operator<=>(const IntId&) const = default;
};

struct UserIdTag {
  static constexpr std::string_view NAME = "UserId";
};
struct ChannelIdTag {
  static constexpr std::string_view NAME = "ChannelId";
};
struct MessageIdTag {
  static constexpr std::string_view NAME = "MessageId";
};

using UserId = IntId<UserIdTag>;
using ChannelId = IntId<ChannelIdTag>;
using MessageId = IntId<MessageIdTag>;

struct AttachmentId {
  std::string value;
  auto operator<=>(const AttachmentId&) const = default;
};

template <class Tag, class Src>
json::Result<IntId<Tag>> json_read(std::type_identity<IntId<Tag>>, Src& src) {
  // A bad id is refused with the integer reader's own error, passed on unchanged.
  auto v = json::read<std::int64_t>(src);
  if (!v) return std::unexpected(v.error());
  return IntId<Tag>{*v};
}
template <class Tag>
void json_write(json::Writer& w, IntId<Tag> id) {
  w.integer(id.value);
}

template <class Src>
json::Result<AttachmentId> json_read(std::type_identity<AttachmentId>, Src& src) {
  auto v = json::read<std::string>(src);
  if (!v) return std::unexpected(v.error());
  // Moves the text out of the result, which is not used again.
  return AttachmentId{std::move(*v)};
}
inline void json_write(json::Writer& w, const AttachmentId& id) {
  w.string(id.value);
}

}  // namespace zarnu::net::proto

// Diagnostic forms: UserId(7), AttachmentId("abc").
template <class Tag>
struct fmt::formatter<zarnu::net::proto::IntId<Tag>> : fmt::formatter<std::string_view> {
  auto format(zarnu::net::proto::IntId<Tag> id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}({})", Tag::NAME, id.value);
  }
};
template <>
struct fmt::formatter<zarnu::net::proto::AttachmentId> : fmt::formatter<std::string_view> {
  auto format(const zarnu::net::proto::AttachmentId& id, fmt::format_context& ctx) const {
    // The debug form quotes and escapes the text, so an id with a line break still takes one log
    // line: a"b comes out as AttachmentId("a\"b").
    return fmt::format_to(ctx.out(), "AttachmentId({:?})", id.value);
  }
};

template <class Tag>
struct std::hash<zarnu::net::proto::IntId<Tag>> {
  // Hashes the number alone, in keeping with equality, so that ids can be keys of unordered
  // containers.
  std::size_t operator()(zarnu::net::proto::IntId<Tag> id) const noexcept {
    return std::hash<std::int64_t>{}(id.value);
  }
};
