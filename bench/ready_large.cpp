// A large "ready": 10,000 users, all online, and a voice room of 10,000 members, from the
// frame's text to the first drawn window, beside an empty "ready" (the own user alone)
// taken the same way in the same run.
//
// One sample is: parse the frame, apply it to a fresh session (the call model and the
// directory), build the main window's view, lay it out and draw it at 1280 x 800. Printed
// per case: the median wall time of the samples, the heap the session and the drawn window
// hold afterwards (glibc's in-use bytes, measured around one more sample kept alive), and
// the large case's difference to the empty one. Goals: drawn within 0.5 s, under 100 MiB
// more than the empty "ready".

#include <malloc.h>
#include <toolkit/simulator.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/messages.hpp"
#include "app/session.hpp"
#include "json/writer.hpp"
#include "net/proto/server_msg.hpp"
#include "ui/shell/inputs.hpp"
#include "ui/shell/layout.hpp"
#include "ui/theme/theme.hpp"

namespace {

using namespace toolkit;
namespace app = zarnu::app;
namespace json = zarnu::json;
namespace proto = zarnu::net::proto;
using app::AppMsg;
using Clock = std::chrono::steady_clock;

constexpr Size WINDOW{1280, 800};
constexpr int SAMPLES = 5;
constexpr int USERS = 10'000;
constexpr std::int64_t ME = 1;
constexpr std::int64_t LOUNGE = 2;

// The frame with `users` others besides the own user, all online and all in the lounge.
std::string ready_frame(int users) {
  json::Writer w(json::Style::Compact, std::size_t{1} << 20);
  w.begin_object().key("t").string("ready").key("d").begin_object();
  w.key("proto_version").unsigned_integer(2);
  w.key("me").begin_object().key("id").integer(ME).key("username").string("me").end_object();
  w.key("channels").begin_array();
  w.begin_object().key("id").integer(1).key("name").string("general");
  w.key("kind").string("text").key("position").integer(0).end_object();
  w.begin_object().key("id").integer(LOUNGE).key("name").string("lounge");
  w.key("kind").string("voice").key("position").integer(1).end_object();
  w.end_array();
  auto list = [&] {
    w.begin_array();
    w.begin_object().key("id").integer(ME).key("username").string("me").end_object();
    for (int i = 0; i < users; ++i)
      w.begin_object()
          .key("id")
          .integer(100 + i)
          .key("username")
          .string("friend number " + std::to_string(i))
          .end_object();
    w.end_array();
  };
  w.key("online");
  list();
  w.key("users");
  list();
  w.key("voice").begin_array().begin_object().key("channel_id").integer(LOUNGE);
  w.key("members").begin_array();
  for (int i = 0; i < users; ++i) w.integer(100 + i);
  w.end_array().end_object().end_array();
  w.end_object().end_object();
  return w.take();
}

struct Drawn {
  app::Session session;
  std::unique_ptr<Simulator<AppMsg>> sim;
};

std::unique_ptr<Drawn> draw(const std::string& text) {
  auto msg = proto::ServerMsg::deserialize(text);
  if (!msg) {
    std::fprintf(stderr, "frame refused: %s\n", msg.error().message.c_str());
    std::exit(1);
  }
  zarnu::config::Config settings;
  auto out = std::make_unique<Drawn>(
      Drawn{app::Session::start(settings, "https://chat.example", platform::Secret("token"),
                                app::User{app::UserId{ME}, "me"}),
            nullptr});
  app::Session& s = out->session;
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  s.apply_voice_outputs(s.call.voice.apply_server_msg(*msg, now));
  (void)s.apply_server_msg(std::move(*msg));
  const app::UpdateState update;
  Element<AppMsg> root = zarnu::ui::shell::main_layout(
      zarnu::ui::shell::layout_input(s, update, {}), settings, update);
  out->sim =
      std::make_unique<Simulator<AppMsg>>(std::move(root), WINDOW, 1, zarnu::ui::theme::theme());
  (void)out->sim->bounds_at({});
  (void)out->sim->render();
  (void)out->sim->take_messages();
  return out;
}

struct Figures {
  double median_ms = 0;
  double held_mib = 0;
};

Figures measure(const std::string& text) {
  std::vector<double> ms;
  for (int k = 0; k < SAMPLES; ++k) {
    const auto t0 = Clock::now();
    auto drawn = draw(text);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  ::malloc_trim(0);
  const auto before = ::mallinfo2().uordblks;
  auto kept = draw(text);
  const auto after = ::mallinfo2().uordblks;
  return {ms[ms.size() / 2],
          (static_cast<double>(after) - static_cast<double>(before)) / (1024.0 * 1024.0)};
}

}  // namespace

int main() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::string empty = ready_frame(0);
  const std::string large = ready_frame(USERS);
  // Interleaved: the empty case first and last, the large one between.
  const Figures e1 = measure(empty);
  const Figures big = measure(large);
  const Figures e2 = measure(empty);
  const Figures e{(e1.median_ms + e2.median_ms) / 2, (e1.held_mib + e2.held_mib) / 2};
  std::printf("%-28s %12s %12s\n", "ready", "median ms", "held MiB");
  std::printf("%-28s %12.1f %12.1f\n", "empty (own user only)", e.median_ms, e.held_mib);
  std::printf("%-28s %12.1f %12.1f\n", "10,000 users and members", big.median_ms, big.held_mib);
  const double more = big.held_mib - e.held_mib;
  std::printf(
      "large: %.1f ms (goal 500: %s), %.1f MiB more than empty (goal 100: %s), %.1fx time\n",
      big.median_ms, big.median_ms <= 500 ? "met" : "missed", more, more <= 100 ? "met" : "missed",
      big.median_ms / e.median_ms);
  return 0;
}
