/*
 * Builds short readable descriptions of the operating system and the graphics adapters.
 * os_version() joins NAME and VERSION from an os-release file with the kernel release, and
 * gpu_name() walks the DRM directory, formats a name per card and joins the distinct ones. The
 * format functions take plain text and do no reading themselves. A file that cannot be read is
 * passed over or counts as empty text, so the caller gets a shorter string instead of an error.
 */
#include "sysinfo/sysinfo.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace zarnu::sysinfo {

namespace {

// Sysfs attributes and os-release files are small; anything longer is cut.
constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(MAX_FILE_BYTES, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // A file shorter than the buffer sets the stream's fail bit, yet gcount() still holds the bytes
  // read.
  content.resize(static_cast<std::size_t>(in.gcount()));
  return text::to_valid_utf8(content);
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end test refuses trailing text, so "22000a" gives none rather than 22000.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_hex_id(std::string_view s) {
  s = text::trim(s);
  // Sysfs writes "0x10de" plus a newline; from_chars takes no "0x" prefix in base 16, so it comes
  // off first.
  if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string_view vendor_name(std::uint32_t id) {
  switch (id) {
    case 0x1002:
      return "AMD";
    case 0x10de:
      return "NVIDIA";
    case 0x8086:
      return "Intel";
    case 0x1a03:
      return "ASPEED";
    case 0x102b:
      return "Matrox";
    case 0x15ad:
      return "VMware";
    case 0x1af4:
    case 0x1b36:
      return "Red Hat";
    case 0x1234:
      return "QEMU";
    // Unknown ids give an empty name, and format_drm_adapter() then prints the numbers without a
    // vendor.
    default:
      return {};
  }
}

// The value of "DRIVER=" in a uevent file.
std::string uevent_driver(std::string_view uevent) {
  while (!uevent.empty()) {
    const auto eol = uevent.find('\n');
    const auto line = uevent.substr(0, eol);
    if (line.starts_with("DRIVER=")) return std::string(text::trim(line.substr(7)));
    if (eol == std::string_view::npos) break;
    uevent.remove_prefix(eol + 1);
  }
  return {};
}

// Card number of a DRM entry named "card<digits>"; none for connectors and render nodes.
std::optional<std::uint32_t> card_number(std::string_view name) {
  if (!name.starts_with("card")) return std::nullopt;
  const auto digits = name.substr(4);
  // "card1" gives 1, while "card1-DP-1" fails the digit test.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return parse_u32(digits);
}

}  // namespace

std::string format_windows_version(std::string_view product, std::string_view display,
                                   std::string_view build, std::optional<std::uint32_t> ubr) {
  product = text::trim(product);
  build = text::trim(build);
  display = text::trim(display);
  std::string name;
  const auto build_number = parse_u32(build);
  // Windows 11 can still report a "Windows 10" product name, so the build decides: "Windows 10
  // Pro", "23H2", "22631" and revision 4037 become "Windows 11 Pro 23H2 build 22631.4037".
  if (build_number && *build_number > 21999 && product.starts_with("Windows 10"))
    name = "Windows 11" + std::string(product.substr(10));
  else
    name = product;
  if (name.empty()) name = "Windows";
  if (!display.empty()) name.append(" ").append(display);
  if (!build.empty()) {
    name.append(" build ").append(build);
    if (ubr) name += fmt::format(".{}", *ubr);
  }
  return name;
}

std::string format_os_version(std::string_view name, std::string_view version,
                              std::string_view kernel) {
  std::string out(text::trim(name));
  // With no name or version and kernel "6.1.0" the result is "Linux kernel 6.1.0".
  if (out.empty()) out = "Linux";
  if (version = text::trim(version); !version.empty()) out.append(" ").append(version);
  if (kernel = text::trim(kernel); !kernel.empty()) out.append(" kernel ").append(kernel);
  return out;
}

std::string os_release_value(std::string_view content, std::string_view key) {
  std::string found;
  while (!content.empty()) {
    const auto eol = content.find('\n');
    auto line = text::trim(content.substr(0, eol));
    content.remove_prefix(eol == std::string_view::npos ? content.size() : eol + 1);
    const auto eq = line.find('=');
    // The whole text before "=" must match, so key VERSION does not pick up VERSION_ID.
    if (line.starts_with('#') || eq == std::string_view::npos || line.substr(0, eq) != key)
      continue;
    auto raw = line.substr(eq + 1);
    // The loop runs on after a match, so the last assignment wins, and clearing lets a later empty
    // one replace an earlier value.
    found.clear();
    if (raw.starts_with('"')) {
      // Double quotes: a backslash before one of \ " $ ` stands for that character.
      for (std::size_t i = 1; i < raw.size() && raw[i] != '"'; ++i) {
        // A backslash before any other character stays in the value.
        if (raw[i] == '\\' && i + 1 < raw.size() &&
            std::string_view("\\\"$`").find(raw[i + 1]) != std::string_view::npos)
          ++i;
        found += raw[i];
      }
    } else if (raw.starts_with('\'')) {
      // For 'Foo' the closing quote is at 4, so 3 characters are taken. Without one, npos - 1
      // takes the rest of the line.
      found = raw.substr(1, raw.find('\'', 1) - 1);
    } else {
      found = raw;
    }
  }
  return found;
}

std::string read_os_release(std::string_view key, std::span<const std::string_view> files) {
  // The first readable file settles it, even when it lacks the key; later files are not tried.
  for (const auto file : files)
    if (const auto content = read_small_file(std::filesystem::path(file)))
      return os_release_value(*content, key);
  return {};
}

std::string kernel_release() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return text::to_valid_utf8(u.release);
}

std::string os_version() {
  // One read serves both keys, so name and version come from the same file.
  for (const auto file : OS_RELEASE_FILES)
    if (const auto content = read_small_file(std::filesystem::path(file)))
      return format_os_version(os_release_value(*content, "NAME"),
                               os_release_value(*content, "VERSION"), kernel_release());
  return format_os_version({}, {}, kernel_release());
}

std::string format_drm_adapter(std::string_view vendor, std::string_view device,
                               std::string_view driver) {
  driver = text::trim(driver);
  const auto vendor_id = parse_hex_id(vendor);
  const auto device_id = parse_hex_id(device);
  // Both ids are needed; a device that lacks one is named by its driver alone, which may be empty.
  if (!vendor_id || !device_id) return std::string(driver);
  std::string name;
  if (const auto known = vendor_name(*vendor_id); !known.empty()) name = fmt::format("{} ", known);
  // "0x8086", "0x3e92" and driver "i915" give "Intel 8086:3e92 (i915)".
  name += fmt::format("{:04x}:{:04x}", *vendor_id, *device_id);
  if (!driver.empty()) name += fmt::format(" ({})", driver);
  return name;
}

std::vector<std::string> adapter_names(const std::filesystem::path& drm_root) {
  std::vector<std::pair<std::uint32_t, std::filesystem::path>> cards;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable directory from throwing; the cards found
  // so far are used, possibly none.
  for (std::filesystem::directory_iterator it(drm_root, ec), end; !ec && it != end;
       it.increment(ec))
    if (const auto n = card_number(it->path().filename().native()))
      cards.emplace_back(*n, it->path());
  // Directory order is unspecified; sorting the parsed numbers puts card2 before card10.
  std::sort(cards.begin(), cards.end());

  std::vector<std::string> names;
  for (const auto& [number, card] : cards) {
    const auto device = card / "device";
    const auto driver = uevent_driver(read_small_file(device / "uevent").value_or(""));
    // These are software-only drivers with no graphics hardware behind them.
    if (driver == "vgem" || driver == "vkms") continue;
    auto name = format_drm_adapter(read_small_file(device / "vendor").value_or(""),
                                   read_small_file(device / "device").value_or(""), driver);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::string pick_gpu_name(std::span<const std::string> names) {
  std::vector<std::string_view> kept;
  for (const auto& raw : names) {
    const auto name = text::trim(raw);
    // The Windows software renderer is left out, and adapters with the same name are listed once.
    if (name.empty() || name.find("Basic Render Driver") != std::string_view::npos ||
        std::find(kept.begin(), kept.end(), name) != kept.end())
      continue;
    kept.push_back(name);
  }
  if (kept.empty()) return "unknown";
  return fmt::format("{}", fmt::join(kept, ", "));
}

std::string gpu_name(const std::filesystem::path& drm_root) {
  return pick_gpu_name(adapter_names(drm_root));
}

}  // namespace zarnu::sysinfo
