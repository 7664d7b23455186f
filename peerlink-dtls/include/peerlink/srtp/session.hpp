// SRTP and SRTCP for one DTLS-SRTP link over libsrtp2: one outbound context for any SSRC
// we send (exact resends allowed: NACK answers repeat packets) and one inbound context
// for any SSRC we receive, with a replay window. A tampered, replayed or malformed packet
// is refused and counted. Not thread-safe: one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <peerlink/srtp/keying.hpp>

namespace peerlink::srtp {

// Packets the inbound replay window spans by default.
inline constexpr std::size_t REPLAY_WINDOW = 2048;

struct Stats {
  std::uint64_t rtp_auth_failures = 0;
  std::uint64_t rtp_replays = 0;
  std::uint64_t rtcp_auth_failures = 0;
  std::uint64_t rtcp_replays = 0;
  std::uint64_t malformed = 0;
};

// Initialises libsrtp2 once per process; later calls return at once. Debian's library runs
// its self-tests there (tens of milliseconds), so a program calls this ahead of its first
// connection, off any connection's path; `Session::create` does it otherwise. False when
// the library refused.
bool prepare_library();

class Session {
 public:
  // Keys for our side of the link: as DTLS client we send with the client key.
  static Result<Session> create(const KeyingMaterial& material, bool local_is_client,
                                std::size_t replay_window = REPLAY_WINDOW);
  static Result<Session> create(const MasterKey& local, const MasterKey& remote,
                                std::size_t replay_window = REPLAY_WINDOW);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // In place: an RTP (RTCP) packet becomes SRTP (SRTCP), and back.
  Result<void> protect_rtp(std::vector<std::uint8_t>& packet);
  Result<void> unprotect_rtp(std::vector<std::uint8_t>& packet);
  Result<void> protect_rtcp(std::vector<std::uint8_t>& packet);
  Result<void> unprotect_rtcp(std::vector<std::uint8_t>& packet);

  Profile profile() const;
  const Stats& stats() const;

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace peerlink::srtp
