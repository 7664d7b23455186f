#include "viewer/app/wiring.hpp"

#include "viewer/app/main.hpp"

namespace zarnu::viewer::app {

std::expected<host::ToViewer, std::string> parse_to_viewer(std::string_view) {
  return std::unexpected(std::string("the viewer's line reader is not wired yet"));
}

std::expected<std::shared_ptr<LineOut>, std::string> make_line_out() {
  return std::unexpected(std::string("the viewer's line writer is not wired yet"));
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
