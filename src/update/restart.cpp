// The swap of the running executable and the staged update, the start of the successor
// with the hand-over variables, and the rejoin note it reads.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "log/log.hpp"
#include "single_instance/single_instance.hpp"
#include "text/unicode.hpp"
#include "update/detail.hpp"
#include "update/update.hpp"

extern char** environ;

namespace zarnu::update {

// Compares the characters, not two pointers, so names that drift apart stop the build.
static_assert(std::string_view(UPDATED_FROM_VARIABLE) ==
              std::string_view(single_instance::UPDATED_FROM_VARIABLE));

namespace detail {

std::expected<std::filesystem::path, std::string> executable(const Options& options) {
  if (options.executable) return *options.executable;
  std::string buf(PATH_MAX, '\0');
  // readlink adds no terminator and cuts a long target without an error. A result that fills the
  // whole buffer may be cut and is refused below.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0)
    return std::unexpected("cannot find the running executable: " +
                           std::string(std::strerror(errno)));
  if (n == 0 || static_cast<std::size_t>(n) >= buf.size())
    return std::unexpected(std::string("cannot find the running executable: path too long"));
  buf.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(std::move(buf));
}

}  // namespace detail

namespace {

std::string error_text(int error) {
  return std::strerror(error);
}

// This process's arguments after the program name.
std::expected<std::vector<std::string>, std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot read /proc/self/cmdline"));
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> items;
  // Each argument ends in a zero byte: "app", 0, "-v", 0 gives the items "app" and "-v", after
  // which start equals the size. Empty arguments stay as empty items.
  for (std::size_t start = 0; start < all.size();) {
    const auto end = all.find('\0', start);
    items.emplace_back(all.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // apply_and_restart puts the executable's path in place of the program name.
  if (!items.empty()) items.erase(items.begin());
  return items;
}

std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// The size test keeps the index after the name in range. With the name "AB", the entry "AB=1"
// matches, while "ABC=1" and a bare "AB" do not.
bool names(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// Everything the log has taken is handed on before the successor writes to the same
// outputs: the file output writes each line straight through, standard output is a
// stdio stream.
void flush_log() {
  std::fflush(nullptr);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    // Descriptors beyond the standard three stay with this process; the successor starts
    // with no blocked signal and every signal at its default action.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // Without these flags posix_spawn ignores the mask and the default set stored above.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  // A copy would destroy the same setup objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the error number.
  int spawn(pid_t& pid, const std::filesystem::path& exe, const std::vector<std::string>& argv,
            const std::vector<std::string>& env) {
    // The pointer arrays borrow the strings of argv and env, which must stay unchanged until
    // posix_spawn returns. Both arrays need the closing null pointer, since no length is passed.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    return posix_spawn(&pid, exe.c_str(), &actions_, &attr_, args.data(), envp.data());
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads a whole signed decimal number. from_chars takes a minus but no plus, so one plus is
// stripped here and a digit must follow it: "+5" gives 5, "-5" gives -5, while "+-5", "5x" and a
// value beyond 64 bits give none.
std::optional<std::int64_t> read_id(std::string_view value) {
  const bool plus = value.starts_with('+');
  if (plus) value.remove_prefix(1);
  if (value.empty() || (plus && (value[0] < '0' || value[0] > '9'))) return std::nullopt;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return out;
}

}  // namespace

std::filesystem::path sibling_path(const std::filesystem::path& executable,
                                   std::string_view suffix) {
  // The suffix goes after the full file name, extension included: "client.bin" with the suffix "x"
  // becomes "client.bin.x" in the same folder, so a rename can swap the two.
  std::string name = executable.has_filename() ? text::to_valid_utf8(executable.filename().native())
                                               : std::string(DEFAULT_EXE_NAME);
  name += '.';
  name += suffix;
  return std::filesystem::path(executable).replace_filename(name);
}

std::expected<void, std::string> apply_and_restart(const std::filesystem::path& staged,
                                                   const std::optional<RejoinNote>& note,
                                                   const Options& options) {
  const auto found = detail::executable(options);
  if (!found) return std::unexpected(found.error());
  const std::filesystem::path& exe = *found;
  const auto old = sibling_path(exe, OLD_SUFFIX);

  // What the successor gets, gathered before any file is touched.
  std::vector<std::string> argv{exe.string()};
  if (options.arguments) {
    argv.insert(argv.end(), options.arguments->begin(), options.arguments->end());
  } else {
    auto own = own_arguments();
    if (!own) return std::unexpected(own.error());
    argv.insert(argv.end(), own->begin(), own->end());
  }
  std::vector<std::string> env;
  for (auto& entry : options.environment ? *options.environment : own_environment()) {
    // Hand-over variables left from an earlier update are dropped, so without a note the successor
    // gets no stale rejoin variable.
    if (names(entry, UPDATED_FROM_VARIABLE) || names(entry, REJOIN_VARIABLE)) continue;
    env.push_back(std::move(entry));
  }
  env.push_back(std::string(UPDATED_FROM_VARIABLE) + "=" + std::to_string(::getpid()));
  if (note) env.push_back(std::string(REJOIN_VARIABLE) + "=" + rejoin_note(*note));

  ::unlink(old.c_str());
  // Linux lets a file be renamed while it is being executed; the running process keeps its file
  // under the new name.
  if (::rename(exe.c_str(), old.c_str()) != 0)
    return std::unexpected("cannot move the running exe aside: " + error_text(errno));
  if (::rename(staged.c_str(), exe.c_str()) != 0) {
    // Saved first, since the rename back may overwrite errno.
    const int error = errno;
    ::rename(old.c_str(), exe.c_str());
    return std::unexpected("cannot move the update into place: " + error_text(error));
  }

  flush_log();
  SpawnSetup setup;
  pid_t pid = -1;
  // posix_spawn returns its error number directly. On failure the update leaves the exe name
  // before the old file returns to it; the other order would overwrite the update.
  if (const int error = setup.spawn(pid, exe, argv, env); error != 0) {
    ::rename(exe.c_str(), staged.c_str());
    ::rename(old.c_str(), exe.c_str());
    return std::unexpected("new exe did not start: " + error_text(error));
  }
  log::info(TARGET, "update applied; restarting", {{"exe", exe.string()}});
  // _exit doesn't write out stdio buffers, so the line just logged is flushed here.
  flush_log();
  // With this hook the caller decides how the process ends, and success is reported once the hook
  // returns.
  if (options.end_process) {
    options.end_process(pid);
    return {};
  }
  ::_exit(0);
}

// User 7 in channel 12, muted, gives "user=7,channel=12,muted", the form read_rejoin_note takes
// apart.
std::string rejoin_note(const RejoinNote& note) {
  std::string out =
      "user=" + std::to_string(note.user.value) + ",channel=" + std::to_string(note.channel.value);
  if (note.muted) out += ",muted";
  if (note.deafened) out += ",deafened";
  return out;
}

// Pieces may come in any order, and a repeated key keeps its last value. An unknown word, a bad
// number, an empty piece (as after a trailing comma) or a missing user or channel rejects the
// whole note.
std::optional<RejoinNote> read_rejoin_note(std::string_view text) {
  std::optional<std::int64_t> user, channel;
  RejoinNote note{};
  for (std::size_t start = 0;;) {
    const auto comma = text.find(',', start);
    const std::string_view piece = text::trim(text.substr(start, comma - start));
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      const auto value = read_id(text::trim(piece.substr(eq + 1)));
      if (!value) return std::nullopt;
      if (key == "user")
        user = value;
      else if (key == "channel")
        channel = value;
      else
        return std::nullopt;
    } else if (piece == "muted") {
      note.muted = true;
    } else if (piece == "deafened") {
      note.deafened = true;
    } else {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!user || !channel) return std::nullopt;
  note.user.value = *user;
  note.channel.value = *channel;
  return note;
}

// Reading leaves the variable set. A value that isn't valid UTF-8 is dropped without a log line,
// an unparsable one with a warning.
std::optional<RejoinNote> take_rejoin_note() {
  const char* value = std::getenv(REJOIN_VARIABLE);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  auto note = read_rejoin_note(value);
  if (!note) log::warn(TARGET, "ignoring an unreadable rejoin note", {{"text", value}});
  return note;
}

}  // namespace zarnu::update
