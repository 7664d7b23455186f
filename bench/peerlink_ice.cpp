// The ICE agent beside aioice in the same run, on loopback UDP: binding requests answered
// per second by a connected agent, and the time from start to Connected of two agents
// (medians of interleaved rounds). Prints both with their ratio.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <peerlink/ice/agent.hpp>
#include <peerlink/proto/stun_attributes.hpp>

#include "real_udp.hpp"

namespace ice = peerlink::ice;
namespace real = peerlink::ice::real;
namespace proto = peerlink::proto;
namespace stun = proto::stun;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<ice::IceAgentConfig> engine_config() {
  auto c = std::make_shared<ice::IceAgentConfig>();
  c->check_period = proto::Duration::from_millis(50);
  c->disconnect_timeout = proto::Duration::from_secs(2);
  c->keepalive_period = proto::Duration::from_millis(500);
  // The candidates here are loopback host ones, so a wait at this point would add to the measured
  // time to Connected.
  c->host_acceptance_wait = proto::Duration{};
  c->srflx_acceptance_wait = proto::Duration::from_millis(100);
  c->prflx_acceptance_wait = proto::Duration::from_millis(100);
  c->relay_acceptance_wait = proto::Duration::from_secs(4);
  c->binding_request_limit = 28;
  return c;
}

ice::Candidate host(std::uint16_t port) {
  ice::CandidateParams p;
  p.network = "udp";
  p.address = "127.0.0.1";
  p.port = port;
  return ice::candidate::new_candidate_host(p).value();
}

// The agent is only told the socket's port and does not send or receive by itself. The caller has
// to pass the same socket to real::pump along with this agent.
ice::IceAgent agent_on(const real::UdpSocket& socket) {
  auto agent = ice::IceAgent::create(real::now(), engine_config(), nullptr).value();
  (void)agent.add_local_candidate(host(socket.local().port));
  return agent;
}

// Two of our agents on two sockets, from construction to both Connected.
double ours_to_connected() {
  real::UdpSocket sa, sb;
  // Opening the sockets is left out of the time; creating the agents, exchanging candidates and
  // running the checks are included.
  const auto start = real::Clock::now();
  auto a = agent_on(sa);
  auto b = agent_on(sb);
  // Each side is started with the other's credentials, and just one of them gets true for the
  // role, since ICE needs one controlling agent.
  const auto ca = a.local_credentials();
  const auto cb = b.local_credentials();
  (void)a.start_connectivity_checks(real::now(), true, cb.ufrag, std::string(cb.pwd.expose()));
  (void)b.start_connectivity_checks(real::now(), false, ca.ufrag, std::string(ca.pwd.expose()));
  (void)a.add_remote_candidate(
      ice::candidate::unmarshal_candidate(b.local_candidates()[0].marshal()).value());
  (void)b.add_remote_candidate(
      ice::candidate::unmarshal_candidate(a.local_candidates()[0].marshal()).value());
  // Both agents take turns on this thread without sleeping, so no wake-up delay enters the
  // measured time.
  while (a.connection_state() != ice::IceConnectionState::Connected ||
         b.connection_state() != ice::IceConnectionState::Connected) {
    real::pump(a, sa);
    real::pump(b, sb);
    if (real::Clock::now() - start > 10s) return -1;
  }
  return std::chrono::duration<double>(real::Clock::now() - start).count();
}

// Sends binding requests to `to` from `socket`, at most 32 awaiting their answer, for
// `period`; the success responses that come back per second.
double blast(const real::UdpSocket& socket, const proto::SocketAddr& to,
             const std::string& username, const std::string& key,
             std::chrono::milliseconds period) {
  // `key` is the password of the agent being asked, since ICE requests are authenticated with the
  // receiver's password.
  const auto integrity = stun::short_term_key(key);
  std::vector<std::pair<stun::TransactionId, real::Clock::time_point>> waiting;
  std::size_t answered = 0;
  const auto start = real::Clock::now();
  while (real::Clock::now() - start < period) {
    const auto now = real::Clock::now();
    // A request unanswered for 200 ms gives up its slot, so lost packets cannot fill the window
    // and stall the loop. An answer that comes later finds no entry and is not counted.
    std::erase_if(waiting, [&](const auto& w) { return now - w.second > 200ms; });
    // The window ties the sending rate to the answering rate: if each answer took 1 ms, 32 slots
    // would allow at most 32,000 answers per second.
    while (waiting.size() < 32) {
      stun::Message m(stun::MessageType{stun::method::BINDING, stun::MessageClass::Request},
                      stun::new_transaction_id().value());
      (void)stun::add_text(m, stun::attr::USERNAME, username);
      (void)stun::add_u64(m, stun::attr::ICE_CONTROLLING, 0xFFFFFFFFFFFFFFFFull);
      (void)stun::add_u32(m, stun::attr::PRIORITY, 1862270975);
      (void)m.add_message_integrity(integrity);
      (void)m.add_fingerprint();
      socket.send_to(m.bytes(), to);
      waiting.emplace_back(m.transaction_id(), now);
    }
    pollfd p{socket.fd(), POLLIN, 0};
    ::poll(&p, 1, 1);
    // Empties the socket before the window is refilled. Connectivity checks from the peer and
    // error responses arrive here too and are passed over.
    while (auto got = socket.recv()) {
      auto m = stun::Message::decode(got->first);
      if (!m || m->type().message_class != stun::MessageClass::SuccessResponse) continue;
      const auto id = m->transaction_id();
      auto it = std::find_if(waiting.begin(), waiting.end(),
                             [&](const auto& w) { return w.first == id; });
      if (it == waiting.end()) continue;
      // Erasing the entry makes a duplicate answer count once.
      waiting.erase(it);
      ++answered;
    }
  }
  // Divides by the time really elapsed, because the last pass can run past `period`.
  return static_cast<double>(answered) /
         std::chrono::duration<double>(real::Clock::now() - start).count();
}

double ours_checks_per_second(std::chrono::milliseconds period) {
  real::UdpSocket sa, sb;
  auto a = agent_on(sa);
  auto b = agent_on(sb);
  const auto ca = a.local_credentials();
  const auto cb = b.local_credentials();
  (void)a.start_connectivity_checks(real::now(), true, cb.ufrag, std::string(cb.pwd.expose()));
  (void)b.start_connectivity_checks(real::now(), false, ca.ufrag, std::string(ca.pwd.expose()));
  (void)a.add_remote_candidate(host(sb.local().port));
  (void)b.add_remote_candidate(host(sa.local().port));
  while (a.connection_state() != ice::IceConnectionState::Connected ||
         b.connection_state() != ice::IceConnectionState::Connected) {
    real::pump(a, sa);
    real::pump(b, sb);
  }
  std::atomic<bool> stop{false};
  // From here on `b` is driven only by this thread, while `a` is no longer pumped and blast reads
  // its socket instead.
  std::thread answering([&] {
    while (!stop) {
      real::pump(b, sb);
      real::wait(b, sb, 1ms);
    }
  });
  // The username puts the receiver's fragment first, then the sender's. Sending from `sa` means
  // the requests come from the address `b` connected with.
  const double rate =
      blast(sa, sb.local(), cb.ufrag + ":" + ca.ufrag, std::string(cb.pwd.expose()), period);
  // The flag must be set before the join, or the thread would never leave its loop. The join in
  // turn must come before `b` and `sb` go out of scope.
  stop = true;
  answering.join();
  return rate;
}

double aioice_checks_per_second(std::chrono::milliseconds period) {
  real::PipeChild peer(
      {"/usr/bin/python3", PEERLINK_ICE_AIOICE_PEER, "peer", "--controlling", "0"});
  // The peer's description has to be read first, because its credentials are needed to start our
  // agent.
  auto theirs = real::read_description(peer, 10s);
  if (!theirs) return -1;
  real::UdpSocket socket;
  auto agent = agent_on(socket);
  real::write_description(peer, agent);
  (void)agent.start_connectivity_checks(real::now(), true, theirs->ufrag, theirs->pwd);
  for (const auto& line : theirs->candidates) {
    if (auto c = ice::candidate::unmarshal_candidate(line)) (void)agent.add_remote_candidate(*c);
  }
  std::optional<std::string> connected;
  const auto deadline = real::Clock::now() + 10s;
  // Reading with a zero timeout keeps our agent pumped while the child is still connecting. Any
  // line from the child ends the loop, so our own state is checked separately below.
  while (!connected && real::Clock::now() < deadline) {
    real::pump(agent, socket);
    connected = peer.read_line(0ms);
    real::wait(agent, socket, 2ms);
  }
  if (!connected || agent.connection_state() != ice::IceConnectionState::Connected) return -1;
  const auto& pair = agent.pairs()[*agent.selected()];
  return blast(socket, agent.remote_candidates()[pair.remote].resolved_addr,
               theirs->ufrag + ":" + agent.local_credentials().ufrag, theirs->pwd, period);
}

// Takes a copy, so the caller's order is kept. The input must not be empty; 11 values give index
// 5, the sixth smallest, and an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (std::system("/usr/bin/python3 -c 'import aioice' >/dev/null 2>&1") != 0) {
    std::printf("python3-aioice is not installed: nothing to compare with\n");
    return 1;
  }
  constexpr auto PERIOD = 2000ms;
  const double ours_rate = ours_checks_per_second(PERIOD);
  const double theirs_rate = aioice_checks_per_second(PERIOD);
  std::printf("binding requests answered per second (loopback UDP, 32 awaiting, %lld ms)\n",
              static_cast<long long>(PERIOD.count()));
  std::printf(
      "  peerlink_ice  %12.0f\n  aioice        %12.0f\n  ratio         %12.1fx (goal: at least "
      "10x) %s\n",
      ours_rate, theirs_rate, ours_rate / theirs_rate,
      ours_rate >= 10 * theirs_rate ? "met" : "MISSED");

  constexpr int ROUNDS = 11;
  // One child serves all rounds, so Python's start-up does not count in aioice's times.
  real::PipeChild pair({"/usr/bin/python3", PEERLINK_ICE_AIOICE_PEER, "pair"});
  std::vector<double> ours, theirs;
  // Alternating the two sides spreads changes in machine load over both.
  for (int i = 0; i < ROUNDS; ++i) {
    ours.push_back(ours_to_connected());
    pair.write_line("run");
    auto line = pair.read_line(10s);
    if (!line || !line->starts_with("seconds ")) {
      std::printf("aioice pair failed: %s\n", line ? line->c_str() : "no answer");
      return 1;
    }
    // Skips the eight characters of "seconds ", so "seconds 0.125" gives 0.125.
    theirs.push_back(std::stod(line->substr(8)));
  }
  // Both medians are in seconds. With 0.002 for ours and 0.010 for aioice, the report shows 2 ms,
  // 10 ms and 5.0x.
  const double o = median(ours), t = median(theirs);
  std::printf("start to Connected, two agents on loopback UDP, median of %d interleaved rounds\n",
              ROUNDS);
  std::printf(
      "  peerlink_ice  %9.3f ms\n  aioice        %9.3f ms\n  ratio         %9.1fx faster (goal: "
      "not slower) %s\n",
      o * 1e3, t * 1e3, t / o, o <= t ? "met" : "MISSED");
  // A missed goal is only printed; it does not change the exit code.
  return 0;
}
