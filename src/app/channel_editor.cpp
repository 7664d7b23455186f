#include "app/channel_editor.hpp"

#include <algorithm>
#include <utility>

#include "text/unicode.hpp"

namespace zarnu::app {

namespace {

bool is_control(char32_t cp) {
  return cp < 32 || (cp >= 127 && cp <= 159);
}

// Scalar values of the name, and whether one of them (or a byte that is not UTF-8) is not
// allowed in a channel name.
struct NameScan {
  std::size_t chars = 0;
  bool forbidden = false;
};

NameScan scan(std::string_view name) {
  NameScan out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto d = text::decode_utf8(name, pos);
    ++out.chars;
    if (!d) {
      out.forbidden = true;
      ++pos;
      continue;
    }
    if (is_control(d->cp)) out.forbidden = true;
    pos += d->len;
  }
  return out;
}

}  // namespace

const Channel* find_channel_by_name(std::span<const Channel> channels, std::string_view name,
                                    std::optional<ChannelId> skip) {
  const auto it = std::ranges::find_if(channels, [&](const Channel& c) {
    return c.id != skip && text::ascii_iequals(c.name, name);
  });
  return it == channels.end() ? nullptr : &*it;
}

ChannelEditor ChannelEditor::for_create(ChannelKind kind) {
  return ChannelEditor{{}, std::nullopt, Create{kind}, false};
}

ChannelEditor ChannelEditor::for_rename(const Channel& channel) {
  return ChannelEditor{channel.name, std::nullopt, Rename{channel.id}, false};
}

void ChannelEditor::set_text(std::string value) {
  if (busy) return;
  text = std::move(value);
  error.reset();
}

ChannelEditor::Submit ChannelEditor::submit(std::span<const Channel> channels) {
  if (busy) return {Submit::Refused{}};
  const auto refuse = [this](std::string message) {
    error = std::move(message);
    return Submit{Submit::Refused{}};
  };

  const std::string name(text::trim(text));
  const Rename* rename = std::get_if<Rename>(&mode);
  if (rename != nullptr) {
    const auto current = std::ranges::find(channels, rename->channel, &Channel::id);
    if (current == channels.end()) return refuse("That channel is gone.");
    if (current->name == name) return {Submit::Unchanged{}};
  }
  if (name.empty()) return refuse("Type a name first.");
  const NameScan scanned = scan(name);
  if (scanned.chars > MAX_NAME_CHARS)
    return refuse("Names can be at most " + std::to_string(MAX_NAME_CHARS) + " characters.");
  if (scanned.forbidden) return refuse("That name has characters a channel name cannot have.");
  const std::optional<ChannelId> skip =
      rename != nullptr ? std::optional(rename->channel) : std::nullopt;
  if (const Channel* other = find_channel_by_name(channels, name, skip))
    return refuse("There is already a channel called \u201C" + other->name + "\u201D.");

  busy = true;
  error.reset();
  if (rename != nullptr) return {Submit::Rename{rename->channel, name}};
  return {Submit::Create{name, std::get<Create>(mode).kind}};
}

void ChannelEditor::fail(std::string message) {
  busy = false;
  error = std::move(message);
}

}  // namespace zarnu::app
