// Where the real line protocol and connection plug into the viewer. Each adapter below
// answers "not wired yet" until its module is joined to it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "viewer/app/seams.hpp"

namespace zarnu::viewer::app {

// One line of the main client read as a `ToViewer` message.
std::expected<host::ToViewer, std::string> parse_to_viewer(std::string_view line);

// The writer of `FromViewer` lines on standard output.
std::expected<std::shared_ptr<LineOut>, std::string> make_line_out();

// The connection task: a peer connection answering the offer. An offer that cannot be
// answered, whatever it holds, gives the error.
std::expected<Answered, std::string> make_connection(OfferRequest request);

// Starts the SRTP library, whose first start (its self-tests and NSS) takes tens of
// milliseconds.
void prepare_links();

// Shuts the connections' runtime down and joins its worker; the process is ending.
void end_connections();

}  // namespace zarnu::viewer::app
