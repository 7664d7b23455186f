#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "activity/activity.hpp"
#include "log/log.hpp"
#include "switches/switches.hpp"
#include "text/unicode.hpp"

namespace zarnu::activity {
namespace {

Rect rect_of(const platform::desktop::Rect& r) {
  return {r.left, r.top, r.right, r.bottom};
}

std::int64_t overlap(const platform::desktop::Rect& a, const platform::desktop::Rect& b) {
  const std::int64_t w =
      std::min<std::int64_t>(a.right, b.right) - std::max<std::int64_t>(a.left, b.left);
  const std::int64_t h =
      std::min<std::int64_t>(a.bottom, b.bottom) - std::max<std::int64_t>(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance between the rectangles (0 when they touch or overlap).
std::int64_t distance(const platform::desktop::Rect& a, const platform::desktop::Rect& b) {
  const std::int64_t dx =
      std::max<std::int64_t>({0, std::int64_t{b.left} - a.right, std::int64_t{a.left} - b.right});
  const std::int64_t dy =
      std::max<std::int64_t>({0, std::int64_t{b.top} - a.bottom, std::int64_t{a.top} - b.bottom});
  return dx * dx + dy * dy;
}

// The monitor with the largest overlap, else the closest one; zero without monitors.
Rect nearest_monitor(const platform::desktop::Rect& window,
                     const std::vector<platform::desktop::Rect>& monitors) {
  const platform::desktop::Rect* best = nullptr;
  std::int64_t best_overlap = 0, best_distance = 0;
  for (const auto& m : monitors) {
    const auto o = overlap(window, m);
    const auto d = distance(window, m);
    if (best == nullptr || o > best_overlap || (o == 0 && best_overlap == 0 && d < best_distance)) {
      best = &m, best_overlap = o, best_distance = d;
    }
  }
  return best != nullptr ? rect_of(*best) : Rect{};
}

bool blank(std::string_view s) {
  return text::trim(s).empty();
}

std::string_view file_name(std::string_view path) {
  const auto at = path.find_last_of("\\/");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

bool excluded(std::string_view name, const std::optional<std::string>& own_exe) {
  if (name.ends_with(".scr")) return true;
  if (is_excluded_exe(name)) return true;
  if (!name.ends_with(".exe") && is_excluded_exe(std::string(name) + ".exe")) return true;
  return own_exe && text::ascii_iequals(name, *own_exe);
}

bool contains_steam_common(std::string_view path) {
  std::string p(path);
  std::ranges::replace(p, '/', '\\');
  return p.find("\\steamapps\\common\\") != std::string::npos;
}

bool covers_monitor(const WindowedProcess& p) {
  const Rect& m = p.monitor;
  const Rect& w = p.window;
  if (!(m.left < m.right && m.top < m.bottom)) return false;
  if (!(w.left <= m.left && w.top <= m.top && w.right >= m.right && w.bottom >= m.bottom))
    return false;
  return !p.framed || w == m;
}

struct Candidate {
  GameActivity game;
  bool foreground = false;
};

bool same_process(const GameActivity& prev, std::uint32_t pid,
                  const std::optional<std::string>& exe) {
  return prev.pid && *prev.pid == pid && prev.exe_path == exe;
}

}  // namespace

ProcessList list_windowed_processes(const SystemReads& reads) {
  const platform::desktop::Snapshot snap = reads.snapshot();
  ProcessList out;
  for (const auto& w : snap.windows) {
    const bool foreground = snap.foreground && *snap.foreground == w.id;
    if (!w.visible) continue;
    if (w.tool && !foreground) continue;
    if (!w.rect || w.rect->right <= w.rect->left || w.rect->bottom <= w.rect->top) continue;
    if (w.pid == 0) continue;
    ++out.windows;
    const bool own = w.pid == reads.own_pid;
    const std::string title = own ? std::string() : w.title;
    Rect monitor{};
    bool framed = false;
    if (foreground) {
      monitor = nearest_monitor(*w.rect, snap.monitors);
      framed = w.framed;
    }
    auto it = std::ranges::find(out.processes, w.pid, &WindowedProcess::pid);
    if (it == out.processes.end()) {
      WindowedProcess p;
      p.title = title;
      if (!own)
        if (auto image = reads.image_path(w.pid)) p.exe_path = text::ascii_lower(*image);
      p.window = rect_of(*w.rect);
      p.monitor = monitor;
      p.pid = w.pid;
      p.own = own;
      p.framed = framed;
      p.foreground = foreground;
      out.processes.push_back(std::move(p));
    } else if (foreground) {
      it->window = rect_of(*w.rect);
      it->monitor = monitor;
      it->foreground = true;
      it->framed = framed;
      if (!blank(title)) it->title = title;
    } else if (blank(it->title) && !blank(title)) {
      it->title = title;
    }
  }
  return out;
}

std::optional<GameActivity> scan(const std::vector<WindowedProcess>& processes,
                                 const std::optional<SteamGame>& steam,
                                 const std::optional<std::string>& own_exe,
                                 const std::optional<GameActivity>& previous) {
  const bool steam_counts = steam && !is_steam_tool(*steam);
  std::optional<std::string> steam_name;
  if (steam_counts && steam->name)
    if (auto name = clean_title(*steam->name); !name.empty()) steam_name = std::move(name);

  std::vector<Candidate> candidates;
  for (const auto& p : processes) {
    if (p.own) continue;
    if (p.exe_path && excluded(file_name(*p.exe_path), own_exe)) continue;
    const bool steam_game = steam_counts && p.exe_path && contains_steam_common(*p.exe_path);
    if (steam_game && steam_name) {
      candidates.push_back({{*steam_name, p.exe_path, p.pid, true, steam->app_id}, p.foreground});
      continue;
    }
    const bool qualifies = steam_game || (p.exe_path && in_launcher_folder(*p.exe_path)) ||
                           (p.foreground && covers_monitor(p));
    if (!qualifies) continue;
    std::string name = clean_title(p.title);
    if (name.empty() && p.exe_path) name = name_from_exe(file_name(*p.exe_path));
    if (name.empty()) continue;
    GameActivity game{std::move(name), p.exe_path, p.pid, false, 0};
    if (steam_game) game.via_steam = true, game.steam_app_id = steam->app_id;
    candidates.push_back({std::move(game), p.foreground});
  }
  if (steam_name) {
    const bool has = std::ranges::any_of(candidates, [&](const Candidate& c) {
      return c.game.via_steam && c.game.steam_app_id == steam->app_id;
    });
    if (!has)
      candidates.push_back({{*steam_name, std::nullopt, std::nullopt, true, steam->app_id}, false});
  }

  for (const auto& c : candidates)
    if (c.foreground) return c.game;
  if (previous) {
    for (const auto& c : candidates) {
      const bool same =
          previous->pid && c.game.pid && same_process(*previous, *c.game.pid, c.game.exe_path);
      const bool same_steam =
          previous->via_steam && c.game.via_steam && c.game.steam_app_id == previous->steam_app_id;
      if (same || same_steam) return c.game;
    }
    const bool alive =
        (previous->pid && std::ranges::any_of(processes,
                                              [&](const WindowedProcess& p) {
                                                return same_process(*previous, p.pid, p.exe_path);
                                              })) ||
        (previous->via_steam && steam && steam->app_id == previous->steam_app_id);
    if (alive) return previous;
  }
  if (candidates.empty()) return std::nullopt;
  return candidates.front().game;
}

std::optional<GameActivity> detect(const std::optional<GameActivity>& previous) {
  const auto started = std::chrono::steady_clock::now();
  const SystemReads reads{platform::desktop::snapshot, platform::desktop::process_image,
                          static_cast<std::uint32_t>(::getpid())};
  const ProcessList list = list_windowed_processes(reads);
  std::optional<SteamGame> steam;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    if (auto game = platform::desktop::steam_running_game(home))
      steam = SteamGame{game->app_id, game->name};
  auto result = scan(list.processes, steam, switches::own_exe_name(), previous);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  if (log::enabled(log::Level::Debug, TARGET)) {
    std::vector<log::Field> fields = {
        {"us", us.count()}, {"windows", list.windows}, {"processes", list.processes.size()}};
    if (steam) fields.emplace_back("steam", steam->app_id);
    if (result) fields.emplace_back("game", result->name);
    log::event(log::Level::Debug, TARGET, "activity scan", fields);
  }
  return result;
}

}  // namespace zarnu::activity
