/*
 * Lets one client run per data folder, with an exclusive flock deciding who is first. The entry
 * point settles the exceptions, waits for the version named in the environment, derives the lock
 * and socket paths from a hash of the data folder, and then tries the lock. The winner keeps the
 * lock descriptor open and serves a datagram socket from a detached thread, which reports through
 * an atomic flag and a doorbell; the loser sends to that socket and ends. Only the lock holder may
 * replace the socket file, so the lock must come before the bind.
 */
#include "single_instance/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "text/unicode.hpp"
#include "wake/doorbell.hpp"

namespace zarnu::single_instance {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ULL;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;
constexpr std::string_view SHOW_DATAGRAM = "show";

std::atomic<bool> SHOW_WAIT_RUNNING{false};

// The view points into the process's environment, so it holds only until that variable is changed.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::string error_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

// Valid UTF-8 trimmed of White_Space; none when unset or not valid UTF-8.
std::optional<std::string_view> trimmed(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return text::trim(*value);
}

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path.native();
  // One byte must stay free for the closing zero, which the zeroed struct supplies. Where sun_path
  // has 108 bytes, as on Linux, the 27 characters of the show socket's name and a slash leave 79
  // for the folder.
  if (native.empty() || native.size() >= sizeof addr.sun_path ||
      native.find('\0') != std::string::npos)
    return std::unexpected(fmt::format("the socket path is too long or empty: {}", native));
  std::memcpy(addr.sun_path, native.data(), native.size());
  return addr;
}

// Credentials attached by the kernel (SO_PASSCRED) name the user `uid`.
bool sent_by(const msghdr& msg, uid_t uid) {
  // Cut-off control data may have lost the credentials, so the datagram is refused.
  if ((msg.msg_flags & MSG_CTRUNC) != 0) return false;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
        c->cmsg_len != CMSG_LEN(sizeof(ucred)))
      continue;
    ucred cred{};
    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
    return cred.uid == uid;
  }
  return false;
}

// The first copy's socket: credentials passed with every datagram; a socket file left by a
// copy that ended is replaced (the caller holds the lock).
std::expected<int, std::string> open_show_socket(const fs::path& path) {
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(error_text(errno));
  const int on = 1;
  // Set before the bind, because datagrams can arrive from then on and each must carry its
  // sender's credentials.
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(error_text(err));
  }
  struct stat st {};
  // The bind fails on an existing path, even if nobody listens there any more. Only a socket is
  // removed; lstat does not follow links, so a link or plain file stays and the bind reports the
  // error.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(error_text(err));
  }
  return fd;
}

// Hands `fd` to a detached thread zarnu-show-wait; closes it when no thread starts.
std::expected<void, std::string> start_show_wait(int fd) {
  try {
    // The thread's name has 15 characters, the most Linux takes; a longer one would be refused.
    std::thread([fd] {
      ::pthread_setname_np(::pthread_self(), "zarnu-show-wait");
      show_wait(fd);
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    ::close(fd);
    return std::unexpected(e.code().message());
  }
}

void signal_running_copy(const fs::path& path) {
  auto addr = socket_address(path);
  const int fd = addr ? ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
  if (fd < 0) {
    log::warn(TARGET, "single instance: could not open the show event",
              {{"error", addr ? error_text(errno) : addr.error()}});
    return;
  }
  // Does not block when the running copy's queue is full; the send then fails and is logged.
  if (::sendto(fd, SHOW_DATAGRAM.data(), SHOW_DATAGRAM.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) < 0)
    log::warn(TARGET, "single instance: could not signal the running copy",
              {{"error", error_text(errno)}});
  ::close(fd);
}

}  // namespace

std::string_view skip_reason_name(SkipReason reason) {
  switch (reason) {
    case SkipReason::Arguments:
      return "Arguments";
    case SkipReason::AllowMultiple:
      return "AllowMultiple";
  }
  return "Arguments";
}

bool show_wait_running() {
  return SHOW_WAIT_RUNNING.load();
}

std::optional<SkipReason> skip_reason(std::size_t command_line_items,
                                      std::optional<std::string_view> allow_multiple) {
  if (command_line_items > 1) return SkipReason::Arguments;
  const auto value = trimmed(allow_multiple);
  if (!value) return std::nullopt;
  const std::string lower = text::ascii_lower(*value);
  if (lower == "1" || lower == "yes" || lower == "true") return SkipReason::AllowMultiple;
  return std::nullopt;
}

std::optional<std::uint32_t> updated_from(std::optional<std::string_view> value) {
  auto s = trimmed(value);
  if (!s) return std::nullopt;
  // from_chars takes no plus sign, so one is removed here: +42 gives 42, while ++42 fails the
  // digit check and 4294967296 is out of range.
  if (s->starts_with('+')) s->remove_prefix(1);
  if (s->empty() || !std::ranges::all_of(*s, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), pid);
  if (ec != std::errc{} || end != s->data() + s->size() || pid == 0) return std::nullopt;
  return pid;
}

void wait_for_previous(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  // A pid_t is signed, so a larger number cannot name a process. The descriptor stays with the
  // process opened here, even if its number is given out again during the wait.
  const int fd = pid <= static_cast<std::uint32_t>(INT_MAX)
                     ? static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0))
                     : -1;
  if (fd < 0) {
    log::debug(TARGET, "previous version already gone", {{"pid", pid}});
    return;
  }
  // Whole milliseconds; the largest 32-bit count waits without a limit.
  const auto limit_ms = std::clamp<std::int64_t>(limit.count(), 0, UINT32_MAX);
  const bool forever = limit_ms == UINT32_MAX;
  const auto deadline = start + std::chrono::milliseconds(limit_ms);
  bool exited = false;
  for (;;) {
    int timeout = -1;
    if (!forever) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int r = ::poll(&p, 1, timeout);
    if (r > 0) {
      exited = true;
      break;
    }
    // The time left is worked out anew on the next round, so signals do not lengthen a limited
    // wait.
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && !forever && Clock::now() < deadline) continue;
    break;
  }
  ::close(fd);
  const auto waited_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (exited)
    log::info(TARGET, "previous version exited", {{"pid", pid}, {"waited_ms", waited_ms}});
  else
    log::warn(TARGET, "previous version still running after the wait",
              {{"pid", pid}, {"waited_ms", waited_ms}});
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = FNV_OFFSET_BASIS;
  for (const char b : bytes) {
    // The exclusive or comes before the multiplication; the other order is a different hash.
    // Without the cast, a byte such as 0xE9 would be sign-extended where char is signed and change
    // the upper bits too. The product wraps at 64 bits as intended by the algorithm.
    hash ^= static_cast<unsigned char>(b);
    hash *= FNV_PRIME;
  }
  return hash;
}

// A trailing slash must not give the same folder a second name: /data/zarnu/ and /data/zarnu have
// one hash.
std::string normalize_path(std::string_view path) {
  std::string text = text::to_valid_utf8(path);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string mutex_name(const fs::path& data_dir) {
  return fmt::format("Zarnu.{:016x}", fnv1a64(normalize_path(data_dir.native())));
}

std::optional<fs::path> object_folder(std::optional<std::string_view> runtime_dir,
                                      const fs::path& data_dir) {
  // A relative path would mean another folder for each working directory, and two copies would
  // then miss each other's lock.
  if (runtime_dir && !runtime_dir->empty() && fs::path(*runtime_dir).is_absolute())
    return fs::path(*runtime_dir);
  if (!data_dir.empty()) return data_dir;
  return std::nullopt;
}

GuardOutcome guard(const fs::path& lock_file, const fs::path& show_socket) {
  // Closed on exec, because a flock belongs to the open file: a program that inherited the
  // descriptor would keep the lock after this process ends. A symbolic link at this path makes the
  // open fail, which gives Unavailable.
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {GuardOutcome::Unavailable{error_text(errno)}};
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int err = errno;
    ::close(fd);
    // Only EWOULDBLOCK shows that another copy holds the lock; after other errors there is nobody
    // to signal.
    if (err != EWOULDBLOCK) return {GuardOutcome::Unavailable{error_text(err)}};
    signal_running_copy(show_socket);
    return {GuardOutcome::AlreadyRunning{}};
  }

  // The lock is held from here on. A failing socket or thread costs only the show requests, so it
  // is logged and the outcome stays Taken.
  if (auto socket = open_show_socket(show_socket); !socket)
    log::warn(TARGET, "single instance: no show event; a second launch cannot raise this window",
              {{"error", socket.error()}});
  else if (auto started = start_show_wait(*socket); !started)
    log::warn(TARGET, "single instance: no show thread", {{"error", started.error()}});
  else
    SHOW_WAIT_RUNNING.store(true);
  return {GuardOutcome::Taken{fd}};
}

void show_wait(int socket_fd) {
  const uid_t own_user = ::getuid();
  for (;;) {
    char data[64];
    // Aligned for cmsghdr, with room for one credentials message. Further control data is cut off
    // and flagged, and sent_by then refuses the datagram.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{.iov_base = data, .iov_len = sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(socket_fd, &msg, MSG_CMSG_CLOEXEC) < 0) {
      if (errno == EINTR) continue;
      log::warn(TARGET, "single instance: show wait ended", {{"result", error_text(errno)}});
      return;
    }
    if (!sent_by(msg, own_user)) continue;
    // The request first: whoever sees the line finds it there.
    SHOW_REQUESTED.store(true);
    wake::REQUESTS.ring();
    log::info(TARGET, "another launch asked to show this window");
  }
}

GuardOutcome acquire(const fs::path& data_dir, std::size_t command_line_items) {
  if (auto reason = skip_reason(command_line_items, env(ALLOW_MULTIPLE_VARIABLE)))
    return {GuardOutcome::Skipped{*reason}};
  // Must come before the lock: the old version may still hold it, and this copy would then signal
  // it and end. When the wait runs out, the lock is tried all the same.
  if (auto pid = updated_from(env(UPDATED_FROM_VARIABLE)))
    wait_for_previous(*pid, PREVIOUS_VERSION_WAIT);
  const std::string name = mutex_name(data_dir);
  const auto folder = object_folder(env("XDG_RUNTIME_DIR"), data_dir);
  if (!folder)
    return {GuardOutcome::Unavailable{
        "no folder for the lock file (XDG_RUNTIME_DIR unset and no data folder)"}};
  return guard(*folder / name, *folder / (name + std::string(SHOW_SUFFIX)));
}

}  // namespace zarnu::single_instance
