// GPU render nodes under /dev/dri.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>
#include <vector>

#include <platform/capture.hpp>

namespace platform::capture {

std::optional<RenderNode> first_render_node(const std::filesystem::path& dir) {
  constexpr std::string_view PREFIX = "renderD";
  std::vector<std::pair<unsigned, std::filesystem::path>> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(PREFIX) || name.size() == PREFIX.size()) continue;
    unsigned number = 0;
    const char* first = name.data() + PREFIX.size();
    const char* last = name.data() + name.size();
    if (auto [end, err] = std::from_chars(first, last, number); err != std::errc() || end != last)
      continue;
    nodes.emplace_back(number, entry.path());
  }
  std::ranges::sort(nodes);
  for (const auto& [number, path] : nodes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    ::close(fd);
    return RenderNode{path.string(), static_cast<std::uint64_t>(st.st_rdev)};
  }
  return std::nullopt;
}

}  // namespace platform::capture
