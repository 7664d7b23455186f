// The sidebar's one channel-name box: creating a text or voice channel, or renaming one.
// It checks the name before anything is sent and knows which save answer is its own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <platform/secret.hpp>
#include <toolkit/task.hpp>

#include "app/messages.hpp"
#include "net/api.hpp"
#include "net/proto/records.hpp"

namespace zarnu::app {

using net::proto::Channel;
using net::proto::ChannelId;
using net::proto::ChannelKind;

// The first channel in directory order whose name equals `name` with ASCII letters
// compared without case (everything else exactly), skipping `skip`.
const Channel* find_channel_by_name(std::span<const Channel> channels, std::string_view name,
                                    std::optional<ChannelId> skip = std::nullopt);

struct ChannelEditor {
  static constexpr std::size_t MAX_NAME_CHARS = 32;

  struct Create {
    ChannelKind kind = ChannelKind::Text;
    bool operator==(const Create&) const = default;
  };
  struct Rename {
    ChannelId channel;
    bool operator==(const Rename&) const = default;
  };
  using Mode = std::variant<Create, Rename>;

  // What `submit` decided.
  struct Submit {
    struct Create {
      std::string name;
      ChannelKind kind = ChannelKind::Text;
      bool operator==(const Create&) const = default;
    };
    struct Rename {
      ChannelId channel;
      std::string name;
      bool operator==(const Rename&) const = default;
    };
    struct Unchanged {
      bool operator==(const Unchanged&) const = default;
    };
    struct Refused {
      bool operator==(const Refused&) const = default;
    };
    std::variant<Create, Rename, Unchanged, Refused> value;
    bool operator==(const Submit&) const = default;
  };

  std::string text;
  std::optional<std::string> error;
  Mode mode;
  bool busy = false;

  static ChannelEditor for_create(ChannelKind kind);
  // The box for renaming `channel`, holding its current name.
  static ChannelEditor for_rename(const Channel& channel);

  // Ignored while busy; otherwise the text is replaced and the error cleared.
  void set_text(std::string value);
  // Checks the trimmed name against `channels`; a request makes the box busy.
  Submit submit(std::span<const Channel> channels);
  // The save failed: not busy, the error shown.
  void fail(std::string message);
};

// A save request of the box: a new channel or a new name.
using ChannelRequest = std::variant<ChannelEditor::Submit::Create, ChannelEditor::Submit::Rename>;

// POST /channels or PATCH /channels/{id} in the background; answers
// `AppMsg::ChannelSaved` with the request's target and the channel or the error's user text.
toolkit::Task<AppMsg> channel_task(net::api::Api api, platform::Secret token,
                                   ChannelRequest request);

}  // namespace zarnu::app
