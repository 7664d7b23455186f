// Stands in for the viewer in the host's tests. It reads the host's lines and takes each
// offer's text as a command:
//   "answer X"      writes an answer line with X
//   "stderr HEX"    writes the bytes HEX to standard error
//   "stdout HEX"    writes the bytes HEX to standard output
//   "ignore-eof"    keeps running after the end of its input
//   "env"           reports ZARNU_VIEWER_NO_AV1, ZARNU_RENDERER and its descriptors above 2
//   "exit N"        exits with N
// Its hello is answered with a report "hello TITLE pid=PID args=ARGS". At the end of its
// input it writes a closing line "eof" and exits 0.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "viewer/ipc/lines.hpp"

namespace ipc = zarnu::viewer::ipc;

namespace {

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "<unset>";
}

std::string open_descriptors() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::stoi(name) <= 2 || std::stoi(name) == ::dirfd(dir))
      continue;
    out += (out.empty() ? "" : ",") + name;
  }
  ::closedir(dir);
  return out.empty() ? "none" : out;
}

void report(std::string message) {
  ipc::write_line({ipc::from_viewer::Report{std::move(message)}});
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  bool ignore_eof = false;
  ipc::read_to_viewer_lines(0, [&](ipc::ToViewer message) {
    if (const auto* hello = std::get_if<ipc::to_viewer::Hello>(&message.value)) {
      report("hello " + hello->title + " pid=" + std::to_string(::getpid()) + " args=" + args);
      return true;
    }
    const auto* offer = std::get_if<ipc::to_viewer::Offer>(&message.value);
    if (offer == nullptr) return true;
    const std::string& command = offer->sdp;
    const std::string word = command.substr(0, command.find(' '));
    const std::string rest = command.size() > word.size() ? command.substr(word.size() + 1) : "";
    if (word == "answer") {
      ipc::write_line({ipc::from_viewer::Answer{rest}});
    } else if (word == "stderr") {
      (void)ipc::write_all(2, from_hex(rest));
    } else if (word == "stdout") {
      (void)ipc::write_all(1, from_hex(rest));
    } else if (word == "ignore-eof") {
      ignore_eof = true;
    } else if (word == "env") {
      report("NO_AV1=" + variable("ZARNU_VIEWER_NO_AV1") +
             " RENDERER=" + variable("ZARNU_RENDERER") + " FDS=" + open_descriptors());
    } else if (word == "exit") {
      ::_exit(std::stoi(rest));
    }
    return true;
  });
  if (ignore_eof)
    for (;;) ::pause();
  ipc::write_line({ipc::from_viewer::Closed{"eof"}});
  ::_exit(0);
}
