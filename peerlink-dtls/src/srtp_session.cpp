#include <peerlink/srtp/session.hpp>

#include <climits>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <srtp2/srtp.h>

namespace peerlink::srtp {

namespace {

void set_policy(srtp_policy_t& p, Profile profile) {
  if (profile == Profile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtcp);
  } else {
    srtp_crypto_policy_set_rtp_default(&p.rtp);
    srtp_crypto_policy_set_rtcp_default(&p.rtcp);
  }
}

// One idle session per profile for the life of the process. Debian's libsrtp2 runs on NSS,
// which it shuts down when its last cipher context goes and starts again (7–10 ms, far more
// the first time) for the next: without these, every connection's first session paid that
// between DTLS connected and connected.
void hold_ciphers() {
  static srtp_t held[2] = {nullptr, nullptr};  // kept reachable: never freed
  std::size_t at = 0;
  for (Profile profile : {Profile::Aes128CmSha1_80, Profile::AeadAes128Gcm}) {
    std::vector<unsigned char> key(key_length(profile) + salt_length(profile), 0);
    srtp_policy_t policy{};
    set_policy(policy, profile);
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = key.data();
    if (srtp_create(&held[at], &policy) != srtp_err_status_ok) held[at] = nullptr;
    ++at;  // a refusal here costs only the restarts; sessions still work
  }
}

}  // namespace

// libsrtp2 is initialised once per process and never shut down: sessions may live until
// the process ends.
bool prepare_library() {
  static const bool ok = [] {
    if (srtp_init() != srtp_err_status_ok) return false;
    hold_ciphers();
    return true;
  }();
  return ok;
}

struct Session::Impl {
  Profile profile = Profile::Aes128CmSha1_80;
  srtp_t outbound = nullptr;
  srtp_t inbound = nullptr;
  Stats stats;

  ~Impl() {
    if (outbound) srtp_dealloc(outbound);
    if (inbound) srtp_dealloc(inbound);
  }

  Result<void> refused(srtp_err_status_t status, bool rtcp) {
    switch (status) {
      case srtp_err_status_auth_fail:
        ++(rtcp ? stats.rtcp_auth_failures : stats.rtp_auth_failures);
        return dtls::fail(ErrorKind::SrtpAuth);
      case srtp_err_status_replay_fail:
      case srtp_err_status_replay_old:
        ++(rtcp ? stats.rtcp_replays : stats.rtp_replays);
        return dtls::fail(ErrorKind::SrtpReplay);
      default:
        ++stats.malformed;
        return dtls::fail(ErrorKind::SrtpMalformed,
                          fmt::format("libsrtp2 status {}", static_cast<int>(status)));
    }
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<Session> Session::create(const KeyingMaterial& material, bool local_is_client,
                                std::size_t replay_window) {
  const MasterKey client = material.client_master();
  const MasterKey server = material.server_master();
  return local_is_client ? create(client, server, replay_window)
                         : create(server, client, replay_window);
}

Result<Session> Session::create(const MasterKey& local, const MasterKey& remote,
                                std::size_t replay_window) {
  if (!prepare_library()) return dtls::fail(ErrorKind::SrtpInit, "srtp_init");
  const std::size_t want = key_length(local.profile) + salt_length(local.profile);
  if (local.profile != remote.profile || local.key_and_salt.size() != want ||
      remote.key_and_salt.size() != want) {
    return dtls::fail(ErrorKind::KeyingMaterial);
  }
  auto impl = std::make_unique<Impl>();
  impl->profile = local.profile;

  // libsrtp2 takes non-const key pointers but only reads them; it derives its session
  // keys in srtp_create and keeps no pointer to these.
  srtp_policy_t out{};
  set_policy(out, local.profile);
  out.ssrc.type = ssrc_any_outbound;
  out.key = const_cast<unsigned char*>(local.key_and_salt.bytes().data());
  out.window_size = replay_window;
  out.allow_repeat_tx = 1;
  if (auto s = srtp_create(&impl->outbound, &out); s != srtp_err_status_ok) {
    impl->outbound = nullptr;
    return dtls::fail(ErrorKind::SrtpInit, fmt::format("outbound, status {}", static_cast<int>(s)));
  }
  srtp_policy_t in{};
  set_policy(in, remote.profile);
  in.ssrc.type = ssrc_any_inbound;
  in.key = const_cast<unsigned char*>(remote.key_and_salt.bytes().data());
  in.window_size = replay_window;
  if (auto s = srtp_create(&impl->inbound, &in); s != srtp_err_status_ok) {
    impl->inbound = nullptr;
    return dtls::fail(ErrorKind::SrtpInit, fmt::format("inbound, status {}", static_cast<int>(s)));
  }
  return Session(std::move(impl));
}

namespace {

using Transform = srtp_err_status_t (*)(srtp_t, void*, int*);

// Runs one libsrtp2 transform in place, with room for the trailer it may append.
srtp_err_status_t run(Transform f, srtp_t ctx, std::vector<std::uint8_t>& packet,
                      std::size_t trailer) {
  if (packet.size() > static_cast<std::size_t>(INT_MAX) - trailer) return srtp_err_status_bad_param;
  const std::size_t size = packet.size();
  packet.resize(size + trailer);
  int len = static_cast<int>(size);
  const srtp_err_status_t s = f(ctx, packet.data(), &len);
  packet.resize(s == srtp_err_status_ok ? static_cast<std::size_t>(len) : size);
  return s;
}

}  // namespace

Result<void> Session::protect_rtp(std::vector<std::uint8_t>& packet) {
  if (auto s = run(&srtp_protect, impl_->outbound, packet, SRTP_MAX_TRAILER_LEN);
      s != srtp_err_status_ok) {
    return dtls::fail(ErrorKind::SrtpMalformed,
                      fmt::format("protect: libsrtp2 status {}", static_cast<int>(s)));
  }
  return {};
}

Result<void> Session::unprotect_rtp(std::vector<std::uint8_t>& packet) {
  if (auto s = run(&srtp_unprotect, impl_->inbound, packet, 0); s != srtp_err_status_ok) {
    return impl_->refused(s, false);
  }
  return {};
}

Result<void> Session::protect_rtcp(std::vector<std::uint8_t>& packet) {
  if (auto s = run(&srtp_protect_rtcp, impl_->outbound, packet, SRTP_MAX_TRAILER_LEN + 4);
      s != srtp_err_status_ok) {
    return dtls::fail(ErrorKind::SrtpMalformed,
                      fmt::format("protect: libsrtp2 status {}", static_cast<int>(s)));
  }
  return {};
}

Result<void> Session::unprotect_rtcp(std::vector<std::uint8_t>& packet) {
  if (auto s = run(&srtp_unprotect_rtcp, impl_->inbound, packet, 0); s != srtp_err_status_ok) {
    return impl_->refused(s, true);
  }
  return {};
}

Profile Session::profile() const {
  return impl_->profile;
}

const Stats& Session::stats() const {
  return impl_->stats;
}

}  // namespace peerlink::srtp
