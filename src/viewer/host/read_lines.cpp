// "zarnu-viewer-io": the viewer's standard output as events.
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <variant>

#include "text/unicode.hpp"
#include "viewer/host/host.hpp"
#include "viewer/ipc/lines.hpp"

namespace zarnu::viewer::host {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

void read_lines(int fd, const std::function<bool(ViewerEvent)>& deliver) {
  // What follows a line: read on, end the reading with the end event, or stop (the receiver
  // is gone).
  enum class Next : std::uint8_t { Read, End, Stop };
  const auto on_line = [&](std::string_view line) {
    // A line that is not UTF-8 ends the reading.
    if (!text::is_valid_utf8(line)) return Next::End;
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) return Next::Read;
    auto message = ipc::parse_line<FromViewer>(trimmed);
    if (!message) {
      log::warn(TARGET, "viewer wrote an unreadable line", {{"error", message.error()}});
      return Next::Read;
    }
    return deliver(std::move(*message)) ? Next::Read : Next::Stop;
  };
  ipc::LineReader reader(fd);
  for (;;) {
    const Next next =
        std::visit(Overloaded{
                       [](const ipc::LineReader::Overlong& overlong) {
                         log::warn(TARGET, "viewer wrote an unreadable line",
                                   {{"error", ipc::overlong_line_error(overlong.bytes)}});
                         return Next::Read;
                       },
                       [&](const ipc::LineReader::Line& line) { return on_line(line.text); },
                       // The end of output and a read failure end the reading.
                       [](const ipc::LineReader::End&) { return Next::End; },
                       [](const ipc::LineReader::Failed&) { return Next::End; },
                   },
                   reader.next());
    if (next == Next::Read) continue;
    if (next == Next::End) deliver(ViewerEnd{});
    ::close(fd);
    return;
  }
}

}  // namespace zarnu::viewer::host
