// The logged-in window in a call of 25 next to the same window with no call.
//
// Ours: the 1280 x 800 window (title bar, sidebar, chat page with 200 messages, members
// column) while the user is in a voice call with 24 friends: the voice panel with its
// levels open, every friend connected and speaking, the speaking flags of all 25 turning
// over every frame (rings and name colours switch), and the own stream's LIVE box with 6
// viewers, two of them relayed. The reference: the same window of the same session with
// no call (no panel, no occupants). Both are drawn headless in this process on surfaces
// of their own and take their frames in turns; a frame is the change of state, the view,
// the layout and the drawing into an image.
//
// Every headless draw also allocates, fills and converts the window's image, the same
// work on both sides that a window's backing store does not do; an empty window's draw,
// taken in the same rounds, measures it, and the ratios are of the frames without it
// (the whole frames' ratio is printed too). The images come from a heap that keeps its
// memory, as a backing store is kept from frame to frame: fresh mappings would fault
// their pages in on every draw, which here costs more than all the rest.
//
// Printed: median and p95 wall times, their ratios, and the elements in the tree the view
// returns per frame (the voice panel's kept rows included; the message list's rows are
// built at layout and are not counted). Given a path, it saves the call's last frame there
// as a PNG.

#include <toolkit/controls.hpp>
#include <toolkit/render.hpp>
#include <toolkit/simulator.hpp>
#include <toolkit/widget.hpp>
#include <toolkit/widgets.hpp>

#include <malloc.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/messages.hpp"
#include "app/session.hpp"
#include "ui/chat/column.hpp"
#include "ui/chat/inputs.hpp"
#include "ui/members/inputs.hpp"
#include "ui/members/members.hpp"
#include "ui/shell/frame.hpp"
#include "ui/sidebar/inputs.hpp"
#include "ui/sidebar/sidebar.hpp"
#include "ui/theme/theme.hpp"
#include "ui/voice/scene.hpp"
#include "ui/widgets/widgets.hpp"

namespace {

using namespace toolkit;
namespace app = zarnu::app;
namespace ui = zarnu::ui;
namespace theme = zarnu::ui::theme;
namespace proto = zarnu::net::proto;
namespace ev = zarnu::voice::commands::event;
using app::AppMsg;
using Clock = std::chrono::steady_clock;

constexpr Size WINDOW{1280, 800};
constexpr int SAMPLES = 200;
constexpr int WARMUP = 20;
constexpr int FRIENDS = 24;
constexpr app::UserId ME{1};
constexpr app::ChannelId GENERAL{1};
constexpr app::ChannelId LOUNGE{2};
const Clock::time_point T0 = Clock::time_point{} + std::chrono::hours(1);

const char* const NAMES[] = {"mira",  "jonas", "aylin", "Ngozi",     "pavel", "li wei",
                             "sofia", "tomás", "kai",   "ana",       "omar",  "brigitte",
                             "rui",   "hana",  "ezra",  "valentina", "ben",   "noor",
                             "ivo",   "lea",   "sam",   "yusuf",     "dara",  "elif"};
const char* const ACCENTS[] = {"#a78bfa", "#f472b6", "#60a5fa", "#fbbf24", "#34d399", "#f87171"};

app::UserId friend_id(int k) {
  return app::UserId{10 + k};
}

app::Session base_session() {
  app::Session s = app::Session::start(zarnu::config::Config{}, "https://chat.example",
                                       platform::Secret("token"), app::User{ME, "me"});
  app::ServerDirectory& d = s.directory;
  d.channels = {{GENERAL, "general", proto::ChannelKind::Text, 0},
                {LOUNGE, "lounge", proto::ChannelKind::Voice, 1}};
  d.users = {{ME, "me"}};
  for (int k = 0; k < FRIENDS; ++k) {
    d.users.push_back({friend_id(k), NAMES[k]});
    d.profiles[friend_id(k)] = {friend_id(k), std::nullopt, "", ACCENTS[k % 6]};
  }
  d.online = d.users;
  d.current_channel = GENERAL;
  app::ChannelStore& store = d.stores[GENERAL];
  store.loaded = true;
  for (int i = 0; i < 200; ++i) {
    app::Message m;
    m.id = app::MessageId{i + 1};
    m.channel_id = GENERAL;
    m.author_id = friend_id(i % FRIENDS);
    m.author = NAMES[i % FRIENDS];
    m.created_at = 1'700'000'000'000 + i * 60'000;
    m.content = "the voice room is full tonight, message " + std::to_string(i);
    store.messages.push_back(std::move(m));
  }
  s.streams.stream.supports_streams = true;
  return s;
}

// The user in the lounge with every friend linked, connected and speaking.
void call_of_25(app::Session& s) {
  proto::server::Ready r;
  r.proto_version = 2;
  r.me = {.id = ME, .username = "me"};
  s.call.voice.apply_server_msg({r}, T0);
  s.call.voice.join(LOUNGE, T0);
  proto::server::VoiceRoster roster;
  roster.channel_id = LOUNGE;
  roster.members.push_back(ME);
  roster.states.push_back({.user = ME});
  for (int k = 0; k < FRIENDS; ++k) {
    roster.members.push_back(friend_id(k));
    roster.states.push_back({.user = friend_id(k)});
  }
  s.call.voice.apply_server_msg({roster}, T0);
  s.directory.voice_rooms[LOUNGE] = roster.members;
  for (const auto& st : roster.states) s.directory.voice_states[st.user] = st;
  for (int k = 0; k < FRIENDS; ++k) {
    s.call.voice.apply_event({ev::LinkState{.user = friend_id(k),
                                            .phase = zarnu::voice::commands::LinkPhase::Connected}},
                             T0);
    s.call.voice.apply_event({ev::Speaking{friend_id(k), true}}, T0);
  }
  s.call.levels_folded = false;
}

ui::voice::VoiceScene live_scene() {
  ui::voice::VoiceScene scene;
  scene.now = T0 + std::chrono::seconds(425);
  scene.wall_now = app::WallInstant{} + std::chrono::hours(1000);
  ui::voice::OwnStream own;
  own.title = "Elden Ring — the long night";
  own.started = T0;
  own.box.codec = "H.264";
  own.box.encoder = "OpenH264 H.264";
  own.box.state = 1;
  own.box.height = 1080;
  own.box.fps = 60;
  own.box.sending_fps = 57.4f;
  own.box.kbps = 8000;
  for (int k = 0; k < 6; ++k)
    own.box.viewers.push_back({NAMES[k], k < 2 ? "relay · 40 ms" : "direct · 12 ms", k < 2});
  scene.own = std::move(own);
  return scene;
}

// The window as the program draws it, the sidebar given the scene.
Element<AppMsg> window(const app::Session& s, const zarnu::config::Config& cfg,
                       const ui::voice::VoiceScene& scene) {
  const app::UpdateState update;
  const ui::sidebar::SidebarInput side = ui::sidebar::sidebar_input(s);
  const ui::members::ColumnInput members = ui::members::column_input(s);
  auto columns =
      row<AppMsg>(
          {container(ui::sidebar::view(side, cfg, update, scene)).width(Fixed(232)).height(Fill),
           ui::widgets::divider(), ui::chat::column(ui::chat::column_input(s), cfg), ui::widgets::divider(),
           container(ui::members::column(members, cfg)).width(Fixed(200)).height(Fill)})
          .width(Fill)
          .height(Fill);
  auto body = container(column<AppMsg>({columns}).width(Fill).height(Fill))
                  .width(Fill)
                  .height(Fill)
                  .style(theme::app_background());
  return ui::shell::window_frame(
      column<AppMsg>({ui::shell::title_bar("Zarnu", false), body}).width(Fill).height(Fill), false);
}

std::size_t count(const core::WidgetPtr& w) {
  std::size_t n = 1;
  for (const core::WidgetPtr& c : w->children()) n += count(c);
  return n;
}

struct Stats {
  double median = 0, p95 = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    const double pos = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    const auto hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
  };
  return {at(0.5), at(0.95)};
}

struct Page {
  app::Session session;
  ui::voice::VoiceScene scene;
  zarnu::config::Config settings;
  Simulator<AppMsg> sim;
  std::function<void(Page&, int)> step;
  std::vector<double> total, view, layout, draw;
  std::size_t elements = 0;

  void frame(int k, bool keep) {
    const auto t0 = Clock::now();
    step(*this, k);
    Element<AppMsg> root = window(session, settings, scene);
    const auto t1 = Clock::now();
    sim.rebuild(root);
    (void)sim.bounds_at({});  // lays the tree out
    const auto t2 = Clock::now();
    const RgbaImage image = sim.render();
    const auto t3 = Clock::now();
    (void)sim.take_messages();  // the list's size reports: no program here to keep them
    if (!keep) return;
    const auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count(); };
    total.push_back(us(t3 - t0));
    view.push_back(us(t1 - t0));
    layout.push_back(us(t2 - t1));
    draw.push_back(us(t3 - t2));
    elements = count(root.widget());
    (void)image;
  }
};

// Wall times of a page with the empty window's image work taken out.
std::vector<double> less(const std::vector<double>& v, double image) {
  std::vector<double> out;
  out.reserve(v.size());
  for (double x : v) out.push_back(std::max(0.0, x - image));
  return out;
}

void print(const char* name, const Page& p, const Page* reference, double image) {
  const Stats t = stats(less(p.total, image)), v = stats(p.view), l = stats(p.layout),
              d = stats(less(p.draw, image));
  std::printf("%-12s %9.0f %9.0f %9.0f %9.0f %9.0f", name, t.median, t.p95, v.median, l.median,
              d.median);
  if (reference != nullptr) {
    const Stats r = stats(less(reference->total, image));
    const Stats whole = stats(p.total), whole_ref = stats(reference->total);
    std::printf(" %7.2f %7.2f %7.2f", t.median / r.median, t.p95 / r.p95,
                whole.median / whole_ref.median);
  } else {
    std::printf(" %7s %7s %7s", "", "", "");
  }
  std::printf(" %9zu\n", p.elements);
}

}  // namespace

// With a path, the call's last frame is also saved there as a PNG.
int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  Page quiet{base_session(),
             ui::voice::VoiceScene{},
             {},
             Simulator<AppMsg>(Element<AppMsg>(space()), WINDOW, 1, theme::theme()),
             [](Page& p, int) { p.scene.now = T0; }};
  Page call{base_session(),
            live_scene(),
            {},
            Simulator<AppMsg>(Element<AppMsg>(space()), WINDOW, 1, theme::theme()),
            [](Page& p, int k) {
              // Every ring turns over: the friends and the own voice, each frame.
              const bool on = k % 2 == 1;
              for (int f = 0; f < FRIENDS; ++f)
                p.session.call.voice.apply_event({ev::Speaking{friend_id(f), on}}, T0);
              p.session.call.voice.apply_event({ev::Speaking{std::nullopt, on}}, T0);
              p.scene.now = T0 + std::chrono::seconds(425 + k);
            }};
  call_of_25(call.session);

  // The image work alone: an empty window of the same size, drawn in the same rounds.
  Simulator<AppMsg> empty(Element<AppMsg>(space()), WINDOW, 1, theme::theme());
  std::vector<double> image;
  const auto draw_empty = [&](bool keep) {
    const auto t0 = Clock::now();
    (void)empty.render();
    if (keep) image.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  };

  for (int k = 0; k < WARMUP + SAMPLES; ++k) {
    const bool keep = k >= WARMUP;
    switch (k % 3) {
      case 0:
        quiet.frame(k, keep);
        call.frame(k, keep);
        draw_empty(keep);
        break;
      case 1:
        call.frame(k, keep);
        draw_empty(keep);
        quiet.frame(k, keep);
        break;
      default:
        draw_empty(keep);
        quiet.frame(k, keep);
        call.frame(k, keep);
        break;
    }
  }

  if (argc > 1) {
    call.sim.rebuild(window(call.session, call.settings, call.scene));
    if (!save_png(call.sim.render(), argv[1])) std::fprintf(stderr, "not saved: %s\n", argv[1]);
  }

  const Stats img = stats(image);
  std::printf(
      "\nthe window, %g x %g, %d frames each (after %d warm-up), interleaved with an empty\n"
      "window's draw; wall time in us, the image work (%.0f us median, p95 %.0f) taken out\n",
      WINDOW.width, WINDOW.height, SAMPLES, WARMUP, img.median, img.p95);
  std::printf("%-12s %9s %9s %9s %9s %9s %7s %7s %7s %9s\n", "page", "p50", "p95", "view", "layout",
              "draw", "x p50", "x p95", "x whole", "elements");
  print("no call", quiet, nullptr, img.median);
  print("call of 25", call, &quiet, img.median);
  std::printf(
      "(x: the call over no call without the image work, goal <= 1.5; x whole: the p50s with\n"
      " it; view, layout, draw: medians; elements: in the view's tree per frame, kept rows\n"
      " included, the message list's rows not counted)\n");
  return 0;
}
