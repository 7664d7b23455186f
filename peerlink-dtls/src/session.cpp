#include <peerlink/dtls/session.hpp>

#include <algorithm>
#include <deque>
#include <limits>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <peerlink/dtls/log.hpp>

#include "openssl_text.hpp"

namespace peerlink::dtls {

namespace {

constexpr std::string_view TARGET = "peerlink::dtls";
constexpr const char* SRTP_PROFILES = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
// Forward-secret AEAD suites only: their record overhead (at most 37 bytes) is what the
// SCTP packet size above us allows for.
constexpr const char* CIPHERS = "ECDHE+AESGCM:ECDHE+CHACHA20";
constexpr std::string_view EXPORTER_LABEL = "EXTRACTOR-dtls_srtp";

enum class Phase : std::uint8_t { Handshaking, Verifying, Connected, Failed, Closed };

}  // namespace

struct Session::Impl {
  Role role = Role::Client;
  std::shared_ptr<const Certificate> certificate;
  Duration first_resend;
  std::function<void(std::string_view)> keylog;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl
  Phase phase = Phase::Handshaking;
  Instant last_now{};
  std::deque<std::vector<std::uint8_t>> transmit;
  std::deque<SessionEvent> events;
  std::deque<std::vector<std::uint8_t>> held;
  std::uint64_t dropped_held = 0;
  std::optional<std::vector<Fingerprint>> remote_fingerprints;
  std::optional<srtp::KeyingMaterial> keys;
  std::vector<std::uint8_t> peer_der;
  std::vector<std::uint8_t> read_buffer;  // one record at a time
  // Why the certificate check inside the handshake refused the peer.
  std::optional<Error> verify_error;

  ~Impl() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  void fail(Error error) {
    if (phase == Phase::Failed || phase == Phase::Closed) return;
    // A certificate other than the signalled one is a security refusal: an error.
    const bool refused = error.kind == ErrorKind::FingerprintMismatch;
    log::emit(refused ? log::Level::Error : log::Level::Warn, TARGET,
              "dtls failed; the connection fails: {}", error.message());
    phase = Phase::Failed;
    held.clear();
    keys.reset();
    events.emplace_back(Failed{std::move(error)});
  }

  // Whether `der` matches the signalled fingerprints; an error when it does not.
  Result<void> check(std::span<const std::uint8_t> der) const {
    const auto& fps = *remote_fingerprints;
    if (fps.empty()) return dtls::fail(ErrorKind::FingerprintMissing);
    bool any_supported = false;
    for (const auto& fp : fps) {
      if (!fingerprint_hash_supported(fp.hash_function)) continue;
      any_supported = true;
      auto ours = fingerprint_of(fp.hash_function, der);
      if (ours && ours->digest == fp.digest) return {};
    }
    if (!any_supported) return dtls::fail(ErrorKind::FingerprintUnsupported);
    return dtls::fail(ErrorKind::FingerprintMismatch);
  }

  void verify() {
    if (phase != Phase::Verifying || !remote_fingerprints) return;
    if (auto ok = check(peer_der); !ok) {
      SSL_shutdown(ssl);
      return fail(ok.error());
    }
    phase = Phase::Connected;
    std::optional<srtp::Profile> profile;
    if (keys) profile = keys->profile();
    log::emit(log::Level::Info, TARGET, "dtls connected as {}; srtp profile {}", role_name(role),
              profile ? srtp::profile_name(*profile) : "none");
    events.emplace_back(Connected{profile});
    while (!held.empty()) {
      events.emplace_back(ApplicationData{std::move(held.front())});
      held.pop_front();
    }
  }

  void handshake_done() {
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (!peer) return fail(Error(ErrorKind::Handshake, "no peer certificate"));
    const int len = i2d_X509(peer, nullptr);
    if (len > 0) {
      peer_der.resize(static_cast<std::size_t>(len));
      unsigned char* p = peer_der.data();
      i2d_X509(peer, &p);
    }
    X509_free(peer);
    if (len <= 0) return fail(Error(ErrorKind::Crypto, openssl_error_text()));

    if (const SRTP_PROTECTION_PROFILE* sp = SSL_get_selected_srtp_profile(ssl)) {
      const auto profile = srtp::profile_from_id(static_cast<std::uint16_t>(sp->id));
      if (!profile) return fail(Error(ErrorKind::Handshake, "unexpected srtp profile"));
      std::vector<std::uint8_t> out(srtp::keying_material_length(*profile));
      if (SSL_export_keying_material(ssl, out.data(), out.size(), EXPORTER_LABEL.data(),
                                     EXPORTER_LABEL.size(), nullptr, 0, 0) != 1) {
        return fail(Error(ErrorKind::Crypto, openssl_error_text()));
      }
      auto material = srtp::KeyingMaterial::from_exported(*profile, out);
      OPENSSL_cleanse(out.data(), out.size());
      if (!material) return fail(material.error());
      keys = std::move(*material);
    }
    phase = Phase::Verifying;
    verify();
  }

  void deliver(std::vector<std::uint8_t> bytes) {
    if (phase == Phase::Connected) {
      events.emplace_back(ApplicationData{std::move(bytes)});
    } else if (held.size() < MAX_HELD) {
      held.push_back(std::move(bytes));
    } else {
      ++dropped_held;
    }
  }

  // Advances the handshake, then reads every record that is complete.
  void drive() {
    if (phase == Phase::Handshaking) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl);
      if (r == 1) {
        handshake_done();
      } else {
        const int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          if (verify_error) {
            ERR_clear_error();
            return fail(*verify_error);
          }
          return fail(Error(ErrorKind::Handshake, openssl_error_text()));
        }
      }
    }
    if (phase != Phase::Verifying && phase != Phase::Connected) return;
    if (read_buffer.empty()) read_buffer.resize(MAX_WRITE);
    auto& buf = read_buffer;
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n > 0) {
        deliver(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
        continue;
      }
      const int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      if (e == SSL_ERROR_ZERO_RETURN) {
        log::emit(log::Level::Debug, TARGET, "dtls closed by the peer");
        phase = Phase::Closed;
        held.clear();
        keys.reset();
        events.emplace_back(Closed{});
        return;
      }
      return fail(Error(ErrorKind::Handshake, openssl_error_text()));
    }
  }
};

namespace {

// Each write of OpenSSL's is one datagram, queued on the session.
int datagram_write(BIO* bio, const char* data, int len) {
  auto* impl = static_cast<Session::Impl*>(BIO_get_data(bio));
  if (!impl || len < 0) return -1;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  impl->transmit.emplace_back(p, p + len);
  return len;
}

long datagram_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;  // no pending bytes, no MTU queries, no peer address
  }
}

int datagram_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* datagram_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "peerlink datagram");
    BIO_meth_set_write(m, datagram_write);
    BIO_meth_set_ctrl(m, datagram_ctrl);
    BIO_meth_set_create(m, datagram_create);
    return m;
  }();
  return method;
}

// OpenSSL asks for the next resend wait: ours, doubled up to the last.
unsigned int resend_timer(SSL* ssl, unsigned int previous_us) {
  const auto* impl = static_cast<const Session::Impl*>(SSL_get_app_data(ssl));
  const std::uint64_t first = impl->first_resend.secs * 1'000'000 + impl->first_resend.nanos / 1000;
  const std::uint64_t last = LAST_RESEND.secs * 1'000'000;
  const std::uint64_t next = previous_us == 0 ? first : std::uint64_t{previous_us} * 2;
  return static_cast<unsigned int>(std::clamp<std::uint64_t>(next, 1, last));
}

// The peer's certificate is self-signed; it is judged by its fingerprint alone. When the
// fingerprint is already known a mismatch ends the handshake with an alert.
int verify_peer(int, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* impl = static_cast<Session::Impl*>(SSL_get_app_data(ssl));
  if (!impl || !impl->remote_fingerprints) return 1;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  const int len = cert ? i2d_X509(cert, nullptr) : 0;
  if (len <= 0) return 0;
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  auto ok = impl->check(der);
  if (!ok) impl->verify_error = ok.error();
  return ok ? 1 : 0;
}

}  // namespace

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<Session> Session::create(SessionConfig config, Instant now) {
  if (!config.certificate) return fail(ErrorKind::Crypto, "no certificate");
  auto impl = std::make_unique<Impl>();
  impl->role = config.role;
  impl->certificate = config.certificate;
  impl->first_resend = config.first_resend;
  impl->keylog = std::move(config.keylog_for_tests);
  impl->last_now = now;

  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return fail(ErrorKind::Crypto, openssl_error_text());
  impl->ctx = ctx;
  const bool ctx_ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
                      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
                      SSL_CTX_set_cipher_list(ctx, CIPHERS) == 1 &&
                      SSL_CTX_use_certificate(ctx, config.certificate->x509()) == 1 &&
                      SSL_CTX_use_PrivateKey(ctx, config.certificate->key()) == 1 &&
                      SSL_CTX_check_private_key(ctx) == 1 &&
                      SSL_CTX_set_tlsext_use_srtp(ctx, SRTP_PROFILES) == 0;  // 0 is success here
  if (!ctx_ok) return fail(ErrorKind::Crypto, openssl_error_text());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
  if (impl->keylog) {
    SSL_CTX_set_keylog_callback(ctx, [](const SSL* ssl, const char* line) {
      const auto* impl = static_cast<const Session::Impl*>(SSL_get_app_data(ssl));
      if (impl && impl->keylog) impl->keylog(line);
    });
  }

  SSL* ssl = SSL_new(ctx);
  if (!ssl) return fail(ErrorKind::Crypto, openssl_error_text());
  impl->ssl = ssl;
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(datagram_method());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    return fail(ErrorKind::Crypto, openssl_error_text());
  }
  BIO_set_mem_eof_return(rbio, -1);  // an empty read is "try again", not end of stream
  BIO_set_data(wbio, impl.get());
  SSL_set_bio(ssl, rbio, wbio);
  impl->rbio = rbio;
  SSL_set_app_data(ssl, impl.get());
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  if (DTLS_set_link_mtu(ssl, MTU) != 1) return fail(ErrorKind::Crypto, "mtu");
  DTLS_set_timer_cb(ssl, resend_timer);
  if (config.role == Role::Client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  if (config.role == Role::Client) impl->drive();
  if (impl->phase == Phase::Failed) {
    auto* f = std::get_if<Failed>(&impl->events.back());
    return std::unexpected(f ? f->error : Error(ErrorKind::Handshake));
  }
  return Session(std::move(impl));
}

void Session::set_remote_fingerprints(std::vector<Fingerprint> fingerprints, Instant now) {
  impl_->last_now = now;
  if (impl_->phase == Phase::Failed || impl_->phase == Phase::Closed) return;
  impl_->remote_fingerprints = std::move(fingerprints);
  // Refused at once when nothing could ever match.
  if (auto none = impl_->check({}); !none && none.error().kind != ErrorKind::FingerprintMismatch) {
    SSL_shutdown(impl_->ssl);
    return impl_->fail(none.error());
  }
  impl_->verify();
}

void Session::handle_read(std::span<const std::uint8_t> datagram, Instant now) {
  impl_->last_now = now;
  if (impl_->phase == Phase::Failed || impl_->phase == Phase::Closed) return;
  if (datagram.empty() || datagram.size() > static_cast<std::size_t>(INT32_MAX)) return;
  // One datagram at a time in the memory BIO: DTLS reads it as one packet.
  (void)BIO_reset(impl_->rbio);
  BIO_write(impl_->rbio, datagram.data(), static_cast<int>(datagram.size()));
  impl_->drive();
  (void)BIO_reset(impl_->rbio);
}

void Session::handle_timeout(Instant now) {
  impl_->last_now = now;
  if (impl_->phase != Phase::Handshaking && impl_->phase != Phase::Verifying) return;
  // OpenSSL resends only when its own clock says the timer has run out.
  ERR_clear_error();
  if (DTLSv1_handle_timeout(impl_->ssl) < 0) {
    impl_->fail(Error(ErrorKind::Handshake, openssl_error_text()));
  }
}

std::optional<std::vector<std::uint8_t>> Session::poll_transmit() {
  if (impl_->transmit.empty()) return std::nullopt;
  auto out = std::move(impl_->transmit.front());
  impl_->transmit.pop_front();
  return out;
}

std::optional<SessionEvent> Session::poll_event() {
  if (impl_->events.empty()) return std::nullopt;
  auto out = std::move(impl_->events.front());
  impl_->events.pop_front();
  return out;
}

std::optional<Instant> Session::poll_timeout() const {
  if (impl_->phase != Phase::Handshaking && impl_->phase != Phase::Verifying) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(impl_->ssl, &tv) != 1) return std::nullopt;
  const auto remaining = Duration{static_cast<std::uint64_t>(tv.tv_sec),
                                  static_cast<std::uint32_t>(tv.tv_usec) * 1000};
  return proto::saturating_after(impl_->last_now, remaining);
}

Result<void> Session::write(std::span<const std::uint8_t> bytes) {
  if (impl_->phase == Phase::Failed || impl_->phase == Phase::Closed)
    return fail(ErrorKind::Closed);
  if (impl_->phase != Phase::Connected) return fail(ErrorKind::NotConnected);
  if (bytes.size() > MAX_WRITE) return fail(ErrorKind::MessageTooLarge);
  if (bytes.empty()) return {};
  ERR_clear_error();
  const int n = SSL_write(impl_->ssl, bytes.data(), static_cast<int>(bytes.size()));
  if (n <= 0) return fail(ErrorKind::Crypto, openssl_error_text());
  return {};
}

void Session::close() {
  if (impl_->phase == Phase::Failed || impl_->phase == Phase::Closed) return;
  SSL_shutdown(impl_->ssl);
  impl_->phase = Phase::Closed;
  impl_->held.clear();
  impl_->keys.reset();
}

SessionState Session::state() const {
  switch (impl_->phase) {
    case Phase::Handshaking:
    case Phase::Verifying:
      return SessionState::Connecting;
    case Phase::Connected:
      return SessionState::Connected;
    case Phase::Failed:
      return SessionState::Failed;
    case Phase::Closed:
      break;
  }
  return SessionState::Closed;
}

Role Session::role() const {
  return impl_->role;
}

const std::optional<srtp::KeyingMaterial>& Session::keying_material() const {
  static const std::optional<srtp::KeyingMaterial> NONE;
  return impl_->phase == Phase::Connected ? impl_->keys : NONE;
}

std::optional<std::vector<std::uint8_t>> Session::remote_certificate() const {
  if (impl_->phase != Phase::Connected) return std::nullopt;
  return impl_->peer_der;
}

std::uint64_t Session::dropped_before_verify() const {
  return impl_->dropped_held;
}

}  // namespace peerlink::dtls
