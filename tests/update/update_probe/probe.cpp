// The "new version" of the update tests: a tiny program that writes what it was started
// with (its process id, its executable, its arguments, its environment) to the file named
// by ZARNU_PROBE_RECORD, one "kind value" line each, and ends with status 0.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* record = std::getenv("ZARNU_PROBE_RECORD");
  if (record == nullptr || *record == '\0') return 0;
  std::string out = "pid " + std::to_string(::getpid()) + "\n";
  char exe[PATH_MAX] = {};
  if (const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1); n > 0)
    out += "exe " + std::string(exe, static_cast<std::size_t>(n)) + "\n";
  for (int i = 0; i < argc; ++i) out += "arg " + std::string(argv[i]) + "\n";
  for (char** e = environ; *e != nullptr; ++e) out += "env " + std::string(*e) + "\n";

  // Written whole under a temporary name, so a reader sees all of it or nothing.
  const std::string temp = std::string(record) + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return 1;
  const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  if (std::fclose(f) != 0 || !written) return 1;
  return std::rename(temp.c_str(), record) == 0 ? 0 : 1;
}
