// Steam's running game from the files the Linux client keeps under ~/.steam.
#include <charconv>
#include <system_error>

#include <platform/desktop.hpp>
#include <platform/keyvalues.hpp>

namespace platform::desktop {
namespace {

namespace kv = keyvalues;

std::string trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A missing file is no error; a malformed one is.
enum class Read { Ok, Missing, Malformed };

Read read(const std::filesystem::path& path, kv::Node& out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return Read::Missing;
  auto parsed = kv::read_file(path);
  if (!parsed) return Read::Malformed;
  out = std::move(*parsed);
  return Read::Ok;
}

}  // namespace

std::optional<SteamGame> steam_running_game(const std::filesystem::path& home) {
  const auto steam_dir = home / ".steam";
  kv::Node registry;
  if (read(steam_dir / "registry.vdf", registry) != Read::Ok) return std::nullopt;
  const kv::Node* steam = registry.find_path({"Registry", "HKCU", "Software", "Valve", "Steam"});
  if (steam == nullptr) return std::nullopt;
  const kv::Node* running = steam->find("RunningAppID");
  if (running == nullptr || running->block) return std::nullopt;
  std::uint32_t app_id = 0;
  const std::string& text = running->value;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), app_id);
  if (ec != std::errc() || end != text.data() + text.size() || app_id == 0) return std::nullopt;

  SteamGame game{app_id, std::nullopt};
  const std::string id = std::to_string(app_id);
  if (const kv::Node* name = steam->find_path({"Apps", id, "name"}); name && !name->block)
    if (auto t = trimmed(name->value); !t.empty()) game.name = std::move(t);
  if (game.name) return game;

  // The app's manifest in one of the libraries.
  for (const char* root : {"steam", "root"}) {
    kv::Node folders;
    const Read r = read(steam_dir / root / "steamapps" / "libraryfolders.vdf", folders);
    if (r == Read::Malformed) return std::nullopt;
    if (r == Read::Missing) continue;
    const kv::Node* list = folders.find("libraryfolders");
    if (list == nullptr) return std::nullopt;
    for (const auto& library : list->children) {
      const kv::Node* path = library.find("path");
      if (path == nullptr || path->block || path->value.empty()) continue;
      kv::Node manifest;
      const Read m =
          read(std::filesystem::path(path->value) / "steamapps" / ("appmanifest_" + id + ".acf"),
               manifest);
      if (m == Read::Malformed) return std::nullopt;
      if (m == Read::Missing) continue;
      if (const kv::Node* name = manifest.find_path({"AppState", "name"}); name && !name->block)
        if (auto t = trimmed(name->value); !t.empty()) game.name = std::move(t);
      return game;
    }
    break;
  }
  return game;
}

}  // namespace platform::desktop
