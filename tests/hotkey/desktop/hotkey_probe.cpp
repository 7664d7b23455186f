// Runs the key hook stream on DISPLAY and prints each item on its own line, after the
// CLOCK_MONOTONIC time in microseconds, until standard input closes.
//
//   zarnu_hotkey_probe keys [ptt=<code>|ptt=x1] [mute=<code>[+ctrl][+shift][+alt]]...
//   zarnu_hotkey_probe capture | capture_shortcut
//   zarnu_hotkey_probe restart <n>   n hooks, each opened while the one before closes
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "hotkey/hook.hpp"
#include "log/log.hpp"

using namespace zarnu;
using namespace zarnu::hotkey;

namespace {

KeyBinding parse_key(const std::string& text) {
  if (text == "middle") return KeyBinding::Mouse{MouseButton::Middle};
  if (text == "x1") return KeyBinding::Mouse{MouseButton::X1};
  if (text == "x2") return KeyBinding::Mouse{MouseButton::X2};
  return KeyBinding::Key{static_cast<std::uint16_t>(std::stoi(text))};
}

Shortcut parse_shortcut(std::string text) {
  Shortcut s;
  for (auto [flag, word] : {std::pair{&s.mods.ctrl, "+ctrl"}, std::pair{&s.mods.shift, "+shift"},
                            std::pair{&s.mods.alt, "+alt"}})
    if (auto at = text.find(word); at != std::string::npos) {
      *flag = true;
      text.erase(at, std::string_view(word).size());
    }
  s.key = parse_key(text);
  return s;
}

std::string item_text(const HotkeyEvent& e) {
  using E = HotkeyEvent;
  if (std::holds_alternative<E::Installed>(e.value)) return "Installed";
  if (const auto* u = std::get_if<E::Unavailable>(&e.value)) return "Unavailable " + u->reason;
  if (const auto* p = std::get_if<E::PushToTalk>(&e.value))
    return fmt::format("PushToTalk {}", p->held);
  if (const auto* c = std::get_if<E::Captured>(&e.value)) return fmt::format("Captured {}", c->key);
  if (const auto* s = std::get_if<E::ShortcutPressed>(&e.value))
    return fmt::format("ShortcutPressed {}", s->action);
  const auto& cs = std::get<E::CapturedShortcut>(e.value);
  return fmt::format("CapturedShortcut {}", cs.shortcut);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::unique_ptr<log::Output>> outputs;
  outputs.push_back(log::make_stdout_output(false));
  log::install(log::Filter::parse("info").value(), std::move(outputs));
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "restart") {
    // What a changed watch value does: the new hook opens its connection while the old one
    // is being stopped and closes its own.
    const int n = argc > 2 ? std::stoi(argv[2]) : 20;
    struct Running {
      std::atomic<bool> installed{false};
      std::jthread thread;
    };
    std::unique_ptr<Running> current;
    for (int i = 0; i < n; ++i) {
      auto fresh = std::make_unique<Running>();
      HotkeyCommand::Keys keys;
      keys.ptt = KeyBinding::Key{static_cast<std::uint16_t>(0x41 + i % 26)};
      fresh->thread = std::jthread([&flag = fresh->installed, keys](std::stop_token stop) {
        run_hook_stream(HotkeyCommand{keys}, StreamIo{[&](HotkeyEvent e) {
                                                        if (std::holds_alternative<
                                                                HotkeyEvent::Installed>(e.value))
                                                          flag = true;
                                                        return true;
                                                      },
                                                      stop});
      });
      std::thread closer([old = std::move(current)]() mutable { old.reset(); });
      current = std::move(fresh);
      closer.join();
      for (int wait = 0; wait < 500 && !current->installed; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!current->installed) {
        std::printf("hook %d not installed\n", i);
        return 1;
      }
    }
    current.reset();
    std::printf("restarts done\n");
    return 0;
  }
  HotkeyCommand watch{HotkeyCommand::Capture{}};
  if (mode == "capture_shortcut") {
    watch.value = HotkeyCommand::CaptureShortcut{};
  } else if (mode != "capture") {
    HotkeyCommand::Keys keys;
    const char* slots[] = {"mute=", "deafen=", "leave=", "stream="};
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg.starts_with("ptt=")) keys.ptt = parse_key(arg.substr(4));
      for (std::size_t s = 0; s < 4; ++s)
        if (arg.starts_with(slots[s]))
          keys.shortcuts[s] = parse_shortcut(arg.substr(std::strlen(slots[s])));
    }
    watch.value = keys;
  }
  std::mutex out_mutex;
  std::jthread stream([&](std::stop_token stop) {
    run_hook_stream(
        watch, StreamIo{[&](HotkeyEvent e) {
                          std::lock_guard lock(out_mutex);
                          const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now().time_since_epoch());
                          std::printf("item %lld %s\n", static_cast<long long>(us.count()),
                                      item_text(e).c_str());
                          std::fflush(stdout);
                          return true;
                        },
                        stop});
  });
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  stream.request_stop();
  stream.join();
  std::printf("probe done\n");
  return 0;
}
