// Entry of the stream-viewer role (`zarnu-client --viewer`).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "viewer/app/seams.hpp"

namespace zarnu::viewer::app {

// What the entry plugs into the window program: the line protocol and the connection.
struct EntrySeams {
  ParseLine parse_line;
  // The writer of lines to the main client on standard output.
  std::function<std::expected<std::shared_ptr<LineOut>, std::string>()> line_out;
  Answerer answer;
  // Ends what the connections ran on, once the window (and its connection) has gone.
  std::function<void()> end_connections;
  // Starts what a first connection would otherwise start on its own path (the SRTP library);
  // run once at the start on a thread of its own.
  std::function<void()> prepare_links;
  int input_fd = 0;  // the main client's lines
};

// The real line reader, line writer and connection.
EntrySeams wired_seams();

// Logging, renderer choice, impairment profile, the shared records and the threads, then the
// window program until it exits. 1 when the viewer cannot start.
int run(EntrySeams seams);

// Runs the whole viewer role; the process ends with its result.
int main();

}  // namespace zarnu::viewer::app
