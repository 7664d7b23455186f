#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

#include <platform/video.hpp>

namespace platform::video {

namespace {

// "0x8086" from the node's PCI device folder; 0 when unreadable.
std::uint32_t pci_vendor(const std::string& node_name) {
  std::ifstream in("/sys/class/drm/" + node_name + "/device/vendor");
  std::string text;
  if (!(in >> text) || !text.starts_with("0x")) return 0;
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), id, 16);
  return ec == std::errc() && end == text.data() + text.size() ? id : 0;
}

}  // namespace

std::vector<RenderNode> render_nodes() {
  std::vector<std::pair<int, RenderNode>> found;
  std::error_code ec;
  // The error-code forms throughout: a folder that cannot be read lists no node.
  for (std::filesystem::directory_iterator it("/dev/dri", ec), last; !ec && it != last;
       it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("renderD")) continue;
    int number = 0;
    const auto [end, err] = std::from_chars(name.data() + 7, name.data() + name.size(), number);
    if (err != std::errc() || end != name.data() + name.size()) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    found.push_back({number, RenderNode{entry.path().string(),
                                        static_cast<std::uint64_t>(st.st_rdev), pci_vendor(name)}});
  }
  std::ranges::sort(found, {}, &std::pair<int, RenderNode>::first);
  std::vector<RenderNode> nodes;
  for (auto& [number, node] : found) nodes.push_back(std::move(node));
  return nodes;
}

}  // namespace platform::video
