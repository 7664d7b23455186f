// The channel-name box: create a text or voice channel, or rename one.
#include <string>
#include <utility>

#include "app/app.hpp"
#include "app/channels/channels.hpp"
#include "app/handlers.hpp"
#include "log/log.hpp"

namespace zarnu::app {

namespace {

// Focus and select-all both find the box by this id, so it must equal the id the box is drawn
// with.
constexpr std::string_view CHANNEL_NAME_ID = "zarnu-channel-name";

Task focus_box() {
  return Task::focus(std::string(CHANNEL_NAME_ID));
}

}  // namespace

// The closure owns its api, token and request, so it needs nothing from the session when it runs.
// Success and failure both return as ChannelSaved, tagged New or Rename, so the receiver can tell
// which request was answered.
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
                  // The channel id goes into the answer on failure as well, where no saved channel
                  // could supply it.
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

// The box's update decides; its request, focus and the saved channel are carried out here.
Task App::on_channels(channels::Msg msg) {
  Session* s = session();
  if (s == nullptr) return {};
  // The update changes the box's state and gets the directory's channels as input; what it returns
  // is carried out below.
  channels::Effects fx = channels::update(s->channels, std::move(msg), {s->directory.channels});
  std::vector<Task> tasks;
  if (fx.emoji_picker_closed) s->chat.emoji_picker_open = false;
  switch (fx.focus) {
    case channels::Effects::Focus::None:
      break;
    case channels::Effects::Focus::Box:
      tasks.push_back(focus_box());
      break;
    case channels::Effects::Focus::BoxSelected:
      tasks.push_back(Task::batch({focus_box(), Task::select_all(std::string(CHANNEL_NAME_ID))}));
      break;
  }
  if (fx.request) tasks.push_back(channel_task(s->api, s->token, std::move(*fx.request)));
  // Done before the open step, so a channel that was just saved is in the directory by the time it
  // is selected.
  if (fx.saved) s->upsert_channel(*fx.saved);
  if (fx.open) {
    s->chat.composer_notice.reset();
    s->page = Page::Chat;
    // Handled at once rather than queued, and the tasks it returns join this batch.
    tasks.push_back(handle(AppMsg::ChannelSelected{*fx.open}));
  }
  if (tasks.empty()) return {};
  return Task::batch(std::move(tasks));
}

}  // namespace zarnu::app
