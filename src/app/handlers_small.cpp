// Sending the composed message, following the message list's scroll position, opening
// links and the tray tick.
#include <algorithm>
#include <utility>

#include <toolkit/window.hpp>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "emoji/emoji.hpp"
#include "log/log.hpp"
#include "text/unicode.hpp"

namespace zarnu::app {

// Gives back nullopt when the message was queued, and otherwise the reason as text. A missing
// sender and a full or closed queue look alike to the caller, which can put the text straight
// after "Could not send: ".
std::optional<std::string> offer(Session& s, net::proto::ClientMsg msg) {
  if (!s.link_sender) return std::string("send failed because channel is closed");
  if (!s.link_sender->try_send(std::move(msg))) return s.link_sender->refusal();
  return std::nullopt;
}

void send_composed(Session& s, std::vector<AttachmentId> attachments) {
  std::string content(text::trim(s.chat.composer));
  // Attachments alone are enough to send. A composer holding only spaces and no attachments is
  // ignored without a notice.
  if ((content.empty() && attachments.empty()) || !s.directory.current_channel) return;
  if (!s.link_up()) {
    s.chat.composer_notice = "Offline: message not sent.";
    return;
  }
  net::proto::client::MsgSend send{*s.directory.current_channel, emoji::replace_shortcodes(content),
                                   std::move(attachments)};
  const ChannelId channel = *s.directory.current_channel;
  // Two texts are kept: `content` as typed and `stored` with the shortcodes replaced, which is the
  // form the server gets. Both must be at hand before `send` is moved into offer().
  std::string stored = send.content;
  // The newest message known before sending; it stays empty for a channel with no store or no
  // messages.
  std::optional<MessageId> after;
  if (const ChannelStore* store = s.directory.channel_store(channel);
      store != nullptr && !store->messages.empty())
    after = store->messages.back().id;
  // A refusal returns before anything below is cleared, so the composer keeps its text for another
  // try.
  if (auto refused = offer(s, net::proto::ClientMsg{std::move(send)})) {
    s.chat.composer_notice = "Could not send: " + *refused;
    return;
  }
  // Kept until the server's echo: a link that drops first leaves it to the fresh history.
  s.chat.unconfirmed.push_back({channel, std::move(content), std::move(stored), after});
  // One entry is added per call, so dropping one from the front is enough to hold the limit, and
  // the oldest goes first.
  if (s.chat.unconfirmed.size() > Session::MAX_UNCONFIRMED) s.chat.unconfirmed.pop_front();
  s.chat.composer.clear();
  s.pictures.attachments.clear();
  s.chat.composer_notice.reset();
  s.chat.emoji_picker_open = false;
}

Task App::on_messages_scrolled(const toolkit::Viewport& viewport) {
  Session* s = session();
  if (s == nullptr || !s->directory.current_channel) return {};
  // How far the list can scroll; zero or less when all of it fits in the view.
  const float range = viewport.content.height - viewport.bounds.height;
  // The offsets count from the bottom. A relative offset of 0.25 over a range of 800 gives 200
  // from the bottom and so 600 from the top. When the relative offset reads 0 over a real range,
  // the absolute one is used, capped to the range.
  const float from_bottom = viewport.relative_offset.y != 0 || range <= 0
                                ? std::max(viewport.relative_offset.y * range, 0.0f)
                                : std::min(viewport.absolute_offset.y, std::max(range, 0.0f));
  const float from_top = std::max(range, 0.0f) - from_bottom;
  log::trace(
      TARGET, "message list scrolled",
      {{"from_bottom", std::to_string(from_bottom)}, {"from_top", std::to_string(from_top)}});
  s->directory.set_bottom_distance(from_bottom);
  // 1 is the newest message and 0 the oldest: 200 of 800 gives 0.75. A list that fits counts as
  // being at the bottom, which also avoids a division by zero.
  s->chat.list_position = range <= 0 ? 1.0f : 1.0f - std::clamp(from_bottom / range, 0.0f, 1.0f);

  const ChannelId channel = *s->directory.current_channel;
  const ChannelStore* store = s->directory.channel_store(channel);
  // Scroll messages come in bursts, so a page already being fetched must block the next request. A
  // channel that is not loaded or has no older messages asks for nothing.
  if (store != nullptr && store->loaded && store->has_more && !store->fetching &&
      !store->messages.empty() && from_top < OLDER_PAGE_DISTANCE) {
    if (auto before = s->directory.begin_older_fetch(channel))
      return chat_follow_ups({ChatFollowUp{ChatFollowUp::FetchHistory{channel, before}}});
  }
  return {};
}

void App::open_link(const std::string& url) {
  // The comparison is case-sensitive and runs before the opener is called, so any other scheme
  // stops here. The log line leaves the link out.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    log::warn(TARGET, "refusing to open a non-web link");
    return;
  }
  if (!services.open_link) return;
  auto opened = services.open_link(url);
  if (opened) return;
  log::warn(TARGET, "could not open link", {{"error", opened.error()}});
  // The log gets the error in any case; the notice needs a session to be shown in.
  if (Session* s = session())
    s->chat.composer_notice = "Could not open the link: " + opened.error();
}

Task App::on_tray_tick() {
  if (!tray) return Task::unchanged();
  const Session* s = session();
  const std::uint32_t unread = s ? s->directory.total_unread() : 0;
  // Three unread messages give "(3) Zarnu". Having no session counts as none unread.
  std::string tooltip = unread == 0 ? "Zarnu" : "(" + std::to_string(unread) + ") Zarnu";
  // The last text is remembered so that the tray is called only when the tooltip really changes,
  // not on each tick.
  if (tooltip != tray_tooltip) {
    tray->set_tooltip(tooltip);
    tray_tooltip = std::move(tooltip);
  }
  const std::vector<tray::TrayAction> actions = tray->poll_actions();
  if (actions.empty()) return Task::unchanged();
  return run_tray_actions(actions);
}

Task App::on_outside_request(AppMsg::OutsideRequest::Kind kind) {
  using Kind = AppMsg::OutsideRequest::Kind;
  // Turned into a one-item list so that it takes the same path as a click in the tray menu. Any
  // kind other than Show ends in Quit.
  return run_tray_actions({kind == Kind::Show ? tray::TrayAction{tray::TrayAction::Show{}}
                                              : tray::TrayAction{tray::TrayAction::Quit{}}});
}

Task App::run_tray_actions(const std::vector<tray::TrayAction>& actions) {
  std::vector<Task> tasks;
  // Only noted in the loop: the exit task is added last, after the other actions of the same list
  // have been carried out and their tasks queued.
  bool quit = false;
  for (const tray::TrayAction& action : actions) {
    std::visit(Overloaded{
                   [&](const tray::TrayAction::Show&) {
                     if (window_id) {
                       tasks.push_back(toolkit::window::set_mode<AppMsg>(
                           *window_id, toolkit::WindowMode::Windowed));
                       tasks.push_back(toolkit::window::minimize<AppMsg>(*window_id, false));
                       // Focus alone leaves the window behind others: raise and activate it.
                       tasks.push_back(toolkit::window::present<AppMsg>(*window_id));
                     }
                     hidden_to_tray = false;
                   },
                   [&](const tray::TrayAction::CloseToTray& c) {
                     config.close_to_tray = c.enabled;
                     config::Config::save(config, *services.store);
                   },
                   [&](const tray::TrayAction::Quit&) { quit = true; },
               },
               action.value);
  }
  // Runs after the loop, when hidden_to_tray has its final value.
  update_monitor();
  if (quit) {
    if (Session* s = session()) s->call.monitor_on = false;
    tasks.push_back(Task::exit());
  }
  return Task::batch(std::move(tasks));
}

}  // namespace zarnu::app
