// "zarnu-viewer-io": the viewer's standard output as events.
#include <unistd.h>

#include "text/unicode.hpp"
#include "viewer/host/host.hpp"
#include "viewer/ipc/lines.hpp"

namespace zarnu::viewer::host {

void read_lines(int fd, const std::function<bool(ViewerEvent)>& deliver) {
  ipc::LineReader reader(fd);
  for (;;) {
    const auto item = reader.next();
    if (const auto* overlong = std::get_if<ipc::LineReader::Overlong>(&item)) {
      log::warn(TARGET, "viewer wrote an unreadable line",
                {{"error", ipc::overlong_line_error(overlong->bytes)}});
      continue;
    }
    const auto* line = std::get_if<ipc::LineReader::Line>(&item);
    // The end of output, a read failure or a line that is not UTF-8 end the reading.
    if (line == nullptr || !text::is_valid_utf8(line->text)) break;
    const std::string_view trimmed = text::trim(line->text);
    if (trimmed.empty()) continue;
    auto message = ipc::parse_line<FromViewer>(trimmed);
    if (!message) {
      log::warn(TARGET, "viewer wrote an unreadable line", {{"error", message.error()}});
      continue;
    }
    if (!deliver(std::move(*message))) {
      ::close(fd);
      return;
    }
  }
  deliver(ViewerEnd{});
  ::close(fd);
}

}  // namespace zarnu::viewer::host
