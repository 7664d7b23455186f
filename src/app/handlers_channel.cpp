// The channel-name box: create a text or voice channel, or rename one.
#include <string>
#include <utility>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "log/log.hpp"

namespace zarnu::app {

namespace {

constexpr std::string_view CHANNEL_NAME_ID = "zarnu-channel-name";

using Target = decltype(AppMsg::ChannelSaved::target);

std::string target_text(const Target& target) {
  return std::visit(Overloaded{
                        [](const AppMsg::ChannelSaved::New& n) -> std::string {
                          return n.kind == ChannelKind::Voice ? "new voice channel"
                                                              : "new text channel";
                        },
                        [](const AppMsg::ChannelSaved::Rename& r) -> std::string {
                          return "rename of channel " + std::to_string(r.channel.value);
                        },
                    },
                    target);
}

// The open box asked for this answer: it waits for one, in the same mode.
bool asked_by(const std::optional<ChannelEditor>& box, const Target& target) {
  if (!box || !box->busy) return false;
  if (const auto* n = std::get_if<AppMsg::ChannelSaved::New>(&target)) {
    const auto* create = std::get_if<ChannelEditor::Create>(&box->mode);
    return create != nullptr && create->kind == n->kind;
  }
  const auto& r = std::get<AppMsg::ChannelSaved::Rename>(target);
  const auto* rename = std::get_if<ChannelEditor::Rename>(&box->mode);
  return rename != nullptr && rename->channel == r.channel;
}

Task focus_box() {
  return Task::focus(std::string(CHANNEL_NAME_ID));
}

}  // namespace

Task channel_task(net::api::Api api, platform::Secret token, ChannelRequest request) {
  return Task::blocking(
      [api = std::move(api), token = std::move(token), request = std::move(request)]() -> AppMsg {
        return std::visit(
            Overloaded{
                [&](const ChannelEditor::Submit::Create& c) -> AppMsg {
                  auto saved = net::api::create_channel(api, token, {c.name, c.kind});
                  if (!saved)
                    return AppMsg::ChannelSaved{
                        AppMsg::ChannelSaved::New{c.kind},
                        std::unexpected(net::api::channel_error_text(saved.error()))};
                  return AppMsg::ChannelSaved{AppMsg::ChannelSaved::New{c.kind}, std::move(*saved)};
                },
                [&](const ChannelEditor::Submit::Rename& r) -> AppMsg {
                  auto saved = net::api::rename_channel(api, token, r.channel, {r.name});
                  if (!saved)
                    return AppMsg::ChannelSaved{
                        AppMsg::ChannelSaved::Rename{r.channel},
                        std::unexpected(net::api::channel_error_text(saved.error()))};
                  return AppMsg::ChannelSaved{AppMsg::ChannelSaved::Rename{r.channel},
                                              std::move(*saved)};
                },
            },
            request);
      });
}

Task App::on_new_channel_clicked(ChannelKind kind) {
  Session* s = session();
  if (s == nullptr) return {};
  if (s->channels.channel_box) {
    const auto* create = std::get_if<ChannelEditor::Create>(&s->channels.channel_box->mode);
    if (create != nullptr && create->kind == kind) {
      s->channels.channel_box.reset();
      return {};
    }
  }
  s->channels.channel_box = ChannelEditor::for_create(kind);
  s->chat.emoji_picker_open = false;
  return focus_box();
}

Task App::on_rename_channel_clicked(ChannelId channel) {
  Session* s = session();
  if (s == nullptr) return {};
  if (s->channels.channel_box) {
    const auto* rename = std::get_if<ChannelEditor::Rename>(&s->channels.channel_box->mode);
    if (rename != nullptr && rename->channel == channel) {
      s->channels.channel_box.reset();
      return {};
    }
  }
  const Channel* known = s->directory.find_channel(channel);
  if (known == nullptr) return {};
  s->channels.channel_box = ChannelEditor::for_rename(*known);
  s->chat.emoji_picker_open = false;
  return Task::batch({focus_box(), Task::select_all(std::string(CHANNEL_NAME_ID))});
}

Task App::on_channel_name_edited(std::string text) {
  Session* s = session();
  if (s == nullptr || !s->channels.channel_box) return {};
  s->channels.channel_box->set_text(std::move(text));
  return {};
}

Task App::on_channel_name_submitted() {
  Session* s = session();
  if (s == nullptr || !s->channels.channel_box) return {};
  ChannelEditor::Submit decided = s->channels.channel_box->submit(s->directory.channels);
  return std::visit(Overloaded{
                        [&](ChannelEditor::Submit::Create& c) -> Task {
                          return channel_task(s->api, s->token, std::move(c));
                        },
                        [&](ChannelEditor::Submit::Rename& r) -> Task {
                          return channel_task(s->api, s->token, std::move(r));
                        },
                        [&](ChannelEditor::Submit::Unchanged&) -> Task {
                          s->channels.channel_box.reset();
                          return {};
                        },
                        [&](ChannelEditor::Submit::Refused&) -> Task { return {}; },
                    },
                    decided.value);
}

Task App::on_channel_box_closed() {
  if (Session* s = session()) s->channels.channel_box.reset();
  return {};
}

Task App::on_channel_saved(AppMsg::ChannelSaved saved) {
  Session* s = session();
  if (s == nullptr) return {};
  const bool own = asked_by(s->channels.channel_box, saved.target);
  const std::string target = target_text(saved.target);

  if (!saved.result) {
    log::warn(TARGET, "channel not saved", {{"error", saved.result.error()}, {"target", target}});
    if (!own) return {};
    s->channels.channel_box->fail(std::move(saved.result.error()));
    return focus_box();
  }

  const Channel& channel = *saved.result;
  log::info(TARGET, "channel saved",
            {{"id", channel.id.value}, {"name", channel.name}, {"target", target}});
  s->upsert_channel(channel);
  if (!own) return {};
  s->channels.channel_box.reset();
  const auto* created = std::get_if<AppMsg::ChannelSaved::New>(&saved.target);
  if (created == nullptr || created->kind != ChannelKind::Text) return {};
  s->chat.composer_notice.reset();
  s->page = Page::Chat;
  return handle(AppMsg::ChannelSelected{channel.id});
}

// The channel-name box.
Task App::on_channels(channels::Msg msg) {
  return std::visit(
      Overloaded{
          [&](AppMsg::NewChannelClicked m) -> Task { return on_new_channel_clicked(m.kind); },
          [&](AppMsg::RenameChannelClicked m) -> Task {
            return on_rename_channel_clicked(m.channel);
          },
          [&](AppMsg::ChannelNameEdited m) -> Task {
            return on_channel_name_edited(std::move(m.text));
          },
          [&](AppMsg::ChannelNameSubmitted) -> Task { return on_channel_name_submitted(); },
          [&](AppMsg::ChannelBoxClosed) -> Task { return on_channel_box_closed(); },
          [&](AppMsg::ChannelSaved m) -> Task { return on_channel_saved(std::move(m)); },
      },
      std::move(msg.value));
}

}  // namespace zarnu::app
