// Display names from window titles and executable names, and the lists of launchers,
// tools and programs that are never games.
#include <algorithm>
#include <array>
#include <string_view>

#include "activity/activity.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace zarnu::activity {
namespace {

constexpr std::size_t MAX_NAME_CHARS = 48;

constexpr std::array<std::string_view, 4> SEPARATORS = {" - ", " \u2013 ", " \u2014 ", " | "};

constexpr std::array<std::string_view, 6> VERSION_WORDS = {"ver",   "ver.",   "build",
                                                           "patch", "update", "version"};

constexpr std::array<std::string_view, 36> SUFFIX_WORDS = {
    "early access", "demo",          "beta",        "alpha",        "playtest",
    "directx",      "direct3d",      "d3d",         "dx9",          "dx10",
    "dx11",         "dx12",          "vulkan",      "opengl",       "64-bit",
    "32-bit",       "64 bit",        "x64",         "win64",        "shipping",
    "development",  "debug",         "steam",       "epic games",   "ubisoft connect",
    "ea app",       "battle.net",    "gog galaxy",  "xbox",         "microsoft store",
    "unity",        "unreal engine", "multiplayer", "singleplayer", "single player",
    "fps"};

constexpr std::array<std::string_view, 10> LAUNCHER_FOLDERS = {
    "\\steamapps\\common\\", "\\epic games\\",
    "\\gog galaxy\\games\\", "\\gog games\\",
    "\\riot games\\",        "\\ea games\\",
    "\\origin games\\",      "\\ubisoft game launcher\\games\\",
    "\\xboxgames\\",         "\\battle.net\\"};

constexpr std::array<std::uint32_t, 9> STEAM_TOOL_IDS = {7,      753,     228980,  250820, 431960,
                                                         993090, 1070560, 1391110, 1628350};

constexpr std::array<std::string_view, 81> EXCLUDED_EXES = {"explorer.exe",
                                                            "dwm.exe",
                                                            "lockapp.exe",
                                                            "logonui.exe",
                                                            "searchhost.exe",
                                                            "searchapp.exe",
                                                            "shellexperiencehost.exe",
                                                            "startmenuexperiencehost.exe",
                                                            "applicationframehost.exe",
                                                            "textinputhost.exe",
                                                            "screenclippinghost.exe",
                                                            "snippingtool.exe",
                                                            "taskmgr.exe",
                                                            "chrome.exe",
                                                            "msedge.exe",
                                                            "firefox.exe",
                                                            "opera.exe",
                                                            "brave.exe",
                                                            "vivaldi.exe",
                                                            "iexplore.exe",
                                                            "arc.exe",
                                                            "vlc.exe",
                                                            "mpv.exe",
                                                            "mpc-hc.exe",
                                                            "mpc-hc64.exe",
                                                            "mpc-be64.exe",
                                                            "potplayermini64.exe",
                                                            "wmplayer.exe",
                                                            "microsoft.media.player.exe",
                                                            "obs64.exe",
                                                            "winword.exe",
                                                            "excel.exe",
                                                            "powerpnt.exe",
                                                            "outlook.exe",
                                                            "onenote.exe",
                                                            "acrobat.exe",
                                                            "acrord32.exe",
                                                            "windowsterminal.exe",
                                                            "cmd.exe",
                                                            "powershell.exe",
                                                            "pwsh.exe",
                                                            "conhost.exe",
                                                            "wezterm-gui.exe",
                                                            "alacritty.exe",
                                                            "mintty.exe",
                                                            "code.exe",
                                                            "devenv.exe",
                                                            "discord.exe",
                                                            "slack.exe",
                                                            "teams.exe",
                                                            "ms-teams.exe",
                                                            "zoom.exe",
                                                            "spotify.exe",
                                                            "steam.exe",
                                                            "steamwebhelper.exe",
                                                            "epicgameslauncher.exe",
                                                            "epicwebhelper.exe",
                                                            "riotclientservices.exe",
                                                            "riotclientux.exe",
                                                            "riotclientuxrender.exe",
                                                            "riot client.exe",
                                                            "battle.net.exe",
                                                            "battle.net launcher.exe",
                                                            "galaxyclient.exe",
                                                            "upc.exe",
                                                            "ubisoftconnect.exe",
                                                            "eadesktop.exe",
                                                            "wallpaper32.exe",
                                                            "wallpaper64.exe",
                                                            "webwallpaper32.exe",
                                                            "losslessscaling.exe",
                                                            "vrmonitor.exe",
                                                            "vrserver.exe",
                                                            "vrcompositor.exe",
                                                            "vrwebhelper.exe",
                                                            "vc_redist.x64.exe",
                                                            "vc_redist.x86.exe",
                                                            "dxsetup.exe",
                                                            "unitycrashhandler64.exe",
                                                            "unitycrashhandler32.exe",
                                                            "crashreportclient.exe"};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ascii_letter_or_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Control characters become spaces, the three marks go, runs of white space become one
// space, and the ends are trimmed. Invalid UTF-8 is read as U+FFFD.
std::string normalize(std::string_view title) {
  const std::string valid = text::to_valid_utf8(title);
  std::string out;
  bool space = false;
  for (std::size_t pos = 0; pos < valid.size();) {
    auto d = text::decode_utf8(valid, pos);
    char32_t cp = d ? d->cp : U'\uFFFD';
    pos += d ? d->len : 1;
    if (cp == U'\u00A9' || cp == U'\u00AE' || cp == U'\u2122') continue;
    if (cp < 32 || (cp >= 127 && cp <= 159)) cp = U' ';
    if (text::is_white_space(cp)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    text::append_utf8(out, cp);
  }
  return out;
}

std::string_view trim_brackets(std::string_view s) {
  s = text::trim(s);
  auto bracket = [](char c) { return c == '(' || c == ')' || c == '[' || c == ']'; };
  while (!s.empty() && bracket(s.front())) s.remove_prefix(1);
  while (!s.empty() && bracket(s.back())) s.remove_suffix(1);
  return text::trim(s);
}

bool is_version_word(std::string_view word) {
  const bool had_v = word.starts_with('v');
  if (had_v) word.remove_prefix(1);
  if (word.empty() || !is_digit(word.front())) return false;
  const bool plain = std::ranges::all_of(
      word, [](char c) { return is_ascii_letter_or_digit(c) || c == '-' || c == '.' || c == '_'; });
  return plain && (had_v || word.find('.') != std::string_view::npos);
}

bool starts_with_suffix_word(std::string_view tail) {
  for (auto word : SUFFIX_WORDS) {
    if (!tail.starts_with(word)) continue;
    if (tail.size() == word.size()) return true;
    auto next = text::decode_utf8(tail, word.size());
    return next && !text::is_alphanumeric(next->cp);
  }
  return false;
}

bool is_noise(std::string_view raw_tail) {
  const std::string tail = text::to_lower(trim_brackets(raw_tail));
  if (tail.empty()) return true;
  const std::string_view t = tail;
  const auto ws = std::ranges::find_if(t, [](char c) { return c == ' '; }) - t.begin();
  const std::string_view word = t.substr(0, static_cast<std::size_t>(ws));
  const std::string_view rest = text::trim(t.substr(word.size()));
  if (std::ranges::find(VERSION_WORDS, word) != VERSION_WORDS.end() && !rest.empty() &&
      is_digit(rest.front()))
    return true;
  if (is_version_word(word)) return true;
  return starts_with_suffix_word(t);
}

}  // namespace

std::string shorten(std::string_view s) {
  if (text::count_chars(s) <= MAX_NAME_CHARS) return std::string(s);
  std::string_view head = s.substr(0, text::prefix_bytes(s, MAX_NAME_CHARS - 1));
  std::string out(head);
  while (!out.empty()) {
    // Trailing white space, which may be several bytes long.
    std::size_t start = out.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
    auto d = text::decode_utf8(out, start);
    if (!d || !text::is_white_space(d->cp)) break;
    out.resize(start);
  }
  return out + "\u2026";
}

std::string clean_title(std::string_view title) {
  std::string s = normalize(title);
  std::size_t best = std::string::npos, sep_len = 0;
  for (auto sep : SEPARATORS)
    if (auto at = s.find(sep); at != std::string::npos && at < best)
      best = at, sep_len = sep.size();
  if (best != std::string::npos) {
    std::string_view head = std::string_view(s).substr(0, best);
    if (!text::trim(head).empty() && is_noise(std::string_view(s).substr(best + sep_len))) {
      while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
      s = std::string(head);
    }
  }
  return shorten(s);
}

std::string name_from_exe(std::string_view file_name) {
  std::string_view stem = file_name;
  if (auto dot = file_name.rfind('.'); dot != std::string_view::npos && dot > 0)
    stem = file_name.substr(0, dot);
  std::string out;
  std::size_t pos = 0;
  while (pos < stem.size()) {
    auto is_break = [](char32_t cp) { return cp == U'_' || text::is_white_space(cp); };
    auto d = text::decode_utf8(stem, pos);
    if (!d || is_break(d->cp)) {
      pos += d ? d->len : 1;
      continue;
    }
    std::size_t end = pos;
    while (end < stem.size()) {
      auto e = text::decode_utf8(stem, end);
      if (e && is_break(e->cp)) break;
      end += e ? e->len : 1;
    }
    std::string piece(stem.substr(pos, end - pos));
    // Executable paths are lower-cased ASCII for the rules; other first characters stay.
    if (piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
    if (!out.empty()) out.push_back(' ');
    out += piece;
    pos = end;
  }
  return shorten(out);
}

bool in_launcher_folder(std::string_view path) {
  std::string p = text::ascii_lower(path);
  std::ranges::replace(p, '/', '\\');
  return std::ranges::any_of(LAUNCHER_FOLDERS,
                             [&](std::string_view f) { return p.find(f) != std::string::npos; });
}

bool is_steam_tool(const SteamGame& game) {
  if (std::ranges::find(STEAM_TOOL_IDS, game.app_id) != STEAM_TOOL_IDS.end()) return true;
  if (!game.name) return false;
  const std::string name = text::to_lower(text::trim(*game.name));
  if (name == "steam" || name == "wallpaper engine" || name == "lossless scaling") return true;
  for (std::string_view prefix : {"steamworks", "steamvr", "proton", "steam linux runtime"})
    if (name.starts_with(prefix)) return true;
  return false;
}

bool is_excluded_exe(std::string_view lower_file_name) {
  return std::ranges::find(EXCLUDED_EXES, lower_file_name) != EXCLUDED_EXES.end();
}

}  // namespace zarnu::activity
