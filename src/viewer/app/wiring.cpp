#include "viewer/app/wiring.hpp"

#include "viewer/app/main.hpp"
#include "viewer/ipc/lines.hpp"

namespace zarnu::viewer::app {

namespace {

// Lines to the main client on standard output, one at a time.
class StdoutLines final : public LineOut {
 public:
  void write(const host::FromViewer& line) override { ipc::write_line(line, 1); }
};

}  // namespace

std::expected<host::ToViewer, std::string> parse_to_viewer(std::string_view line) {
  return ipc::parse_line<host::ToViewer>(line);
}

std::expected<std::shared_ptr<LineOut>, std::string> make_line_out() {
  return std::make_shared<StdoutLines>();
}

std::expected<Answered, std::string> make_connection(OfferRequest) {
  return std::unexpected(std::string("the viewer's connection is not wired yet"));
}

EntrySeams wired_seams() {
  EntrySeams seams;
  seams.parse_line = parse_to_viewer;
  seams.line_out = make_line_out;
  seams.answer = make_connection;
  return seams;
}

}  // namespace zarnu::viewer::app
