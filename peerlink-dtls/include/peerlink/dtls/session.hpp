// One DTLS 1.2 endpoint without I/O: datagrams and instants in; datagrams to send,
// events and the next deadline out. The peer is verified by the fingerprint of its
// certificate, which may arrive after the handshake ends: until it matches, no keying
// material leaves the session and no application data is delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <peerlink/dtls/certificate.hpp>
#include <peerlink/dtls/error.hpp>
#include <peerlink/dtls/role.hpp>
#include <peerlink/proto/time.hpp>
#include <peerlink/srtp/keying.hpp>

namespace peerlink::dtls {

using proto::Duration;
using proto::Instant;

// Largest datagram the session writes.
inline constexpr std::size_t MTU = 1200;
// Largest application write: one DTLS record.
inline constexpr std::size_t MAX_WRITE = 16384;
// Application datagrams held while the peer's fingerprint is unknown; later ones are dropped.
inline constexpr std::size_t MAX_HELD = 64;
inline constexpr Duration FIRST_RESEND = Duration::from_secs(1);
inline constexpr Duration LAST_RESEND = Duration::from_secs(60);

struct SessionConfig {
  Role role = Role::Client;
  std::shared_ptr<const Certificate> certificate;
  // First resend wait, doubled per resend up to LAST_RESEND.
  Duration first_resend = FIRST_RESEND;
  // Test tooling only (decoding captures): receives each NSS key log line, secrets in
  // the clear. The client never sets it.
  std::function<void(std::string_view line)> keylog_for_tests{};
};

enum class SessionState : std::uint8_t {
  Connecting,  // handshake running, or done while the peer is not yet verified
  Connected,   // handshake done and the peer's certificate matches
  Failed,
  Closed,
};

struct Connected {
  std::optional<srtp::Profile> profile;  // none when the peer offered no SRTP
};
struct ApplicationData {
  std::vector<std::uint8_t> bytes;
};
struct Failed {
  Error error;
};
struct Closed {};
using SessionEvent = std::variant<Connected, ApplicationData, Failed, Closed>;

class Session {
 public:
  // A client sends its first flight at once.
  static Result<Session> create(SessionConfig config, Instant now);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // The remote description's fingerprints: the peer's certificate must match one whose
  // hash we support. None, or none supported, fails the session.
  void set_remote_fingerprints(std::vector<Fingerprint> fingerprints, Instant now);

  void handle_read(std::span<const std::uint8_t> datagram, Instant now);
  void handle_timeout(Instant now);
  std::optional<std::vector<std::uint8_t>> poll_transmit();
  std::optional<SessionEvent> poll_event();
  std::optional<Instant> poll_timeout() const;

  // One application datagram (an SCTP packet); only once Connected.
  Result<void> write(std::span<const std::uint8_t> bytes);
  // Sends close_notify; the session is Closed.
  void close();

  SessionState state() const;
  Role role() const;
  // Only once Connected, and only when SRTP was negotiated.
  const std::optional<srtp::KeyingMaterial>& keying_material() const;
  // The peer's certificate (DER), only once Connected.
  std::optional<std::vector<std::uint8_t>> remote_certificate() const;
  // Application datagrams dropped because too many waited for the fingerprint.
  std::uint64_t dropped_before_verify() const;

  // Opaque; reached by the OpenSSL callbacks.
  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace peerlink::dtls
