// A peer for interoperability tests: one connection on the real API, signalled by JSON
// lines on stdin/stdout. It sends Opus RTP on a local track, counts RTP on the remote
// track, opens (offerer) or accepts (answerer) a data channel — the offerer checks the
// echo of its messages, the answerer echoes — and ends with a result line.
//
//   peerlink_peer --role offerer|answerer --bind ADDR [--packets N] [--messages N]
//
// Lines out: {"type":"offer"|"answer","sdp":...}, {"type":"candidate","candidate":...},
// {"type":"gathered"}, {"type":"result",...}, {"type":"done"}. Lines in: a description,
// candidates, and {"type":"done"} once the other side has finished. Diagnostics go to
// stderr. Exit 0 when the checks passed.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/media_stream/track_local/static_rtp.hpp>
#include <peerlink/media_stream/track_remote/track_remote.hpp>
#include <peerlink/peer_connection/peer_connection.hpp>
#include <peerlink/runtime/default_runtime.hpp>

#include "../test_support.hpp"

namespace {

using namespace peerlink;
using namespace peerlink::peer_connection;
using boost::asio::awaitable;
using json = nlohmann::json;
using media_stream::track_local::static_rtp::TrackLocalStaticRTP;
using media_stream::track_remote::TrackRemote;
namespace te = media_stream::track_remote::track_event;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t SSRC = 0x1234abcd;
// An Opus packet of 20 ms of silence (CELT, full band, mono).
const std::vector<std::uint8_t> OPUS_SILENCE = {0xf8, 0xff, 0xfe};

RtpCodecParameters opus() {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111};
}

// A signalling line: {"type": type} with one more string field if given.
json line(const std::string& type, const std::string& key = {}, const std::string& value = {}) {
  json j;
  j["type"] = type;
  if (!key.empty()) j[key] = value;
  return j;
}

// The payload type of the first "a=rtpmap:<pt> opus/48000..." line.
std::optional<std::uint8_t> opus_payload_type(const std::string& sdp) {
  std::istringstream lines(sdp);
  std::string l;
  while (std::getline(lines, l)) {
    if (!l.starts_with("a=rtpmap:")) continue;
    std::string lower = l;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto space = lower.find(' ');
    if (space == std::string::npos || lower.compare(space + 1, 11, "opus/48000/") != 0) continue;
    const int pt = std::atoi(lower.c_str() + 9);
    if (pt >= 0 && pt < 128) return static_cast<std::uint8_t>(pt);
  }
  return std::nullopt;
}

void log(const std::string& text) {
  std::fprintf(stderr, "[peer] %s\n", text.c_str());
}

// Writes signalling lines; the own candidates wait until the description is out.
class Output {
 public:
  void send(const json& line) {
    std::lock_guard lock(mutex_);
    write(line);
  }
  void description(const json& line) {
    std::lock_guard lock(mutex_);
    write(line);
    described_ = true;
    for (const auto& c : held_) write(c);
    held_.clear();
  }
  void candidate(const json& line) {
    std::lock_guard lock(mutex_);
    if (described_)
      write(line);
    else
      held_.push_back(line);
  }

 private:
  static void write(const json& line) { std::cout << line.dump() << std::endl; }
  std::mutex mutex_;
  bool described_ = false;
  std::vector<json> held_;
};

class Handler final : public PeerConnectionEventHandler {
 public:
  explicit Handler(Output& out) : out_(out) {}

  awaitable<void> on_ice_candidate(std::optional<ice::Candidate> c) override {
    if (c)
      out_.candidate(line("candidate", "candidate", "candidate:" + c->marshal()));
    else
      out_.candidate(line("gathered"));
    co_return;
  }
  awaitable<void> on_connection_state_change(RTCPeerConnectionState s) override {
    log("connection state " + std::to_string(static_cast<int>(s)));
    std::lock_guard lock(mutex);
    if (s == RTCPeerConnectionState::Connected) connected = true;
    if (s == RTCPeerConnectionState::Failed) failed = true;
    changed.notify_all();
    co_return;
  }
  awaitable<void> on_track(std::shared_ptr<TrackRemote> t) override {
    log("remote track");
    std::lock_guard lock(mutex);
    tracks.push_back(std::move(t));
    changed.notify_all();
    co_return;
  }
  awaitable<void> on_data_channel(std::shared_ptr<DataChannelHandle> dc) override {
    log("remote data channel");
    std::lock_guard lock(mutex);
    channels.push_back(std::move(dc));
    changed.notify_all();
    co_return;
  }

  template <class Pred>
  bool wait(Clock::time_point until, Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, until, pred);
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  bool failed = false;
  std::vector<std::shared_ptr<TrackRemote>> tracks;
  std::vector<std::shared_ptr<DataChannelHandle>> channels;

 private:
  Output& out_;
};

// What arrives on stdin, kept for the main thread.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<json> description;
  std::vector<std::string> candidates;
  bool done = false;
  bool eof = false;

  void read_all() {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      json j = json::parse(line, nullptr, false);
      std::lock_guard lock(mutex);
      if (j.is_discarded() || !j.contains("type")) {
        log("bad line: " + line);
        continue;
      }
      const std::string type = j["type"];
      if (type == "offer" || type == "answer")
        description = j;
      else if (type == "candidate")
        candidates.push_back(j["candidate"]);
      else if (type == "done")
        done = true;
      changed.notify_all();
    }
    std::lock_guard lock(mutex);
    eof = true;
    changed.notify_all();
  }
};

struct Args {
  bool offerer = true;
  std::string bind = "127.0.0.1";
  int packets = 100;
  int messages = 5;
  int timeout_s = 25;
};

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--role" && (value == "offerer" || value == "answerer"))
      a.offerer = value == "offerer";
    else if (key == "--bind")
      a.bind = value;
    else if (key == "--packets")
      a.packets = std::stoi(value);
    else if (key == "--messages")
      a.messages = std::stoi(value);
    else if (key == "--timeout")
      a.timeout_s = std::stoi(value);
    else
      return std::nullopt;
  }
  if (argc % 2 == 0) return std::nullopt;
  return a;
}

std::string bind_address(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
}

int run_peer(const Args& args) {
  auto rt = runtime::testing::make_runtime(2, "interop-peer");
  auto run = [&](auto make) { runtime::testing::run(*rt, std::move(make)); };
  const auto deadline = Clock::now() + std::chrono::seconds(args.timeout_s);

  Output out;
  auto handler = std::make_shared<Handler>(out);
  // Shared with the reader thread, which may still wait on stdin when this returns.
  auto shared_inbox = std::make_shared<Inbox>();
  Inbox& inbox = *shared_inbox;
  std::thread([shared_inbox] { shared_inbox->read_all(); }).detach();

  json result = {{"type", "result"}, {"role", args.offerer ? "offerer" : "answerer"}};
  std::vector<std::string> faults;
  auto fail = [&](std::string what) {
    log("FAIL: " + what);
    faults.push_back(std::move(what));
  };

  MediaEngine engine;
  if (!engine.register_codec(opus())) {
    log("cannot register Opus");
    return 2;
  }
  auto registry = interceptor::add_default_stages({}, engine);
  if (!registry) {
    log("no interceptor registry");
    return 2;
  }
  media_stream::track_local::TrackRecord record;
  record.stream_id = "interop";
  record.id = args.offerer ? "audio-offerer" : "audio-answerer";
  record.label = "audio";
  record.encodings = {{"", SSRC, opus().capability}};
  auto track = TrackLocalStaticRTP::create(std::move(record));

  // Made outside the coroutine: g++ cannot keep an initializer list's array in its frame.
  auto builder = PeerConnectionBuilder{}
                     .with_codecs(std::move(engine))
                     .with_interceptor_registry(std::move(*registry))
                     .with_bind_addresses({bind_address(args.bind)})
                     .with_runtime(std::make_shared<runtime::defaults::DefaultRuntime>())
                     .with_event_handler(handler);
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<data_channel::DataChannel> chat;
  bool setup_ok = false;
  run([&]() -> awaitable<void> {
    auto built = co_await build(std::move(builder));
    if (!built) {
      fail(std::string("build: ") + built.error().message());
      co_return;
    }
    pc = *built;
    if (auto added = co_await pc->add_track(track); !added) {
      fail(std::string("add_track: ") + added.error().message());
      co_return;
    }
    if (args.offerer) {
      auto created = co_await pc->create_data_channel("chat");
      if (!created) {
        fail(std::string("create_data_channel: ") + created.error().message());
        co_return;
      }
      chat = *created;
      auto offer = co_await pc->create_offer();
      if (!offer) {
        fail(std::string("create_offer: ") + offer.error().message());
        co_return;
      }
      if (auto r = co_await pc->set_local_description(*offer); !r) {
        fail(std::string("set_local_description: ") + r.error().message());
        co_return;
      }
      out.description(line("offer", "sdp", offer->sdp));
    }
    setup_ok = true;
  });
  if (!setup_ok) return 1;

  // The remote description.
  {
    std::unique_lock lock(inbox.mutex);
    if (!inbox.changed.wait_until(lock, deadline, [&] { return inbox.description || inbox.eof; }) ||
        !inbox.description) {
      fail("no remote description");
    }
  }
  std::optional<json> remote;
  {
    std::lock_guard lock(inbox.mutex);
    remote = inbox.description;
  }
  bool described = false;
  if (remote) {
    const std::string sdp = (*remote)["sdp"];
    run([&]() -> awaitable<void> {
      auto wired =
          args.offerer ? RTCSessionDescription::answer(sdp) : RTCSessionDescription::offer(sdp);
      if (!wired) {
        fail(std::string("parse remote description: ") + wired.error().message());
        co_return;
      }
      if (auto r = co_await pc->set_remote_description(*wired); !r) {
        fail(std::string("set_remote_description: ") + r.error().message());
        co_return;
      }
      if (!args.offerer) {
        auto answer = co_await pc->create_answer();
        if (!answer) {
          fail(std::string("create_answer: ") + answer.error().message());
          co_return;
        }
        if (auto r = co_await pc->set_local_description(*answer); !r) {
          fail(std::string("set_local_description: ") + r.error().message());
          co_return;
        }
        out.description(line("answer", "sdp", answer->sdp));
      }
      described = true;
    });
  }

  // Remote candidates as they come, until connected.
  std::size_t added = 0;
  auto add_candidates = [&] {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(inbox.mutex);
      lines.assign(inbox.candidates.begin() + added, inbox.candidates.end());
      added = inbox.candidates.size();
    }
    for (const auto& line : lines)
      run([&]() -> awaitable<void> {
        RTCIceCandidateInit init;
        init.candidate = line;
        if (auto r = co_await pc->add_ice_candidate(init); !r)
          log("add_ice_candidate " + line + ": " + r.error().message());
      });
  };
  bool connected = false;
  if (described) {
    while (Clock::now() < deadline) {
      add_candidates();
      if (handler->wait(Clock::now() + std::chrono::milliseconds(20),
                        [&] { return handler->connected || handler->failed; }))
        break;
    }
    connected = handler->wait(Clock::now(), [&] { return handler->connected; });
    if (!connected) fail(handler->failed ? "connection failed" : "not connected in time");
  }
  result["connected"] = connected;

  // RTP out, paced as a 20 ms stream; RTP in, counted on the remote track.
  // The writer puts the negotiated payload type into each packet: the remote
  // description's for Opus (the sender's parameters keep what they held when the track
  // was added).
  std::optional<std::uint8_t> payload_type;
  if (connected) {
    std::optional<RTCSessionDescription> negotiated;
    run([&]() -> awaitable<void> { negotiated = co_await pc->remote_description(); });
    if (negotiated) payload_type = opus_payload_type(negotiated->sdp);
    if (!payload_type) fail("no Opus in the remote description");
  }
  if (payload_type) result["payload_type"] = *payload_type;
  std::atomic<int> sent{0}, received{0}, remote_payload_type{-1};
  std::atomic<bool> stop{false};
  std::thread sending, counter;
  if (payload_type) {
    sending = std::thread([&] {
      auto next = Clock::now();
      for (int i = 0; i < args.packets && !stop; ++i) {
        run([&]() -> awaitable<void> {
          proto::rtp::Packet p;
          p.header.payload_type = *payload_type;
          p.header.sequence_number = static_cast<std::uint16_t>(i);
          p.header.timestamp = 960u * static_cast<std::uint32_t>(i);
          p.header.ssrc = SSRC;
          p.header.marker = i == 0;
          p.payload = proto::SharedBytes(std::vector<std::uint8_t>(OPUS_SILENCE));
          if (auto r = co_await track->write_rtp(std::move(p)); r)
            ++sent;
          else
            log("write_rtp: " + r.error().message());
        });
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
    });
    if (!handler->wait(deadline, [&] { return !handler->tracks.empty(); })) fail("no remote track");
  }
  std::shared_ptr<TrackRemote> remote_track;
  {
    std::lock_guard lock(handler->mutex);
    if (!handler->tracks.empty()) remote_track = handler->tracks.front();
  }
  if (remote_track)
    counter = std::thread([&] {
      run([&]() -> awaitable<void> {
        while (auto e = co_await remote_track->read())
          if (auto* rtp = std::get_if<te::OnRtpPacket>(&*e)) {
            remote_payload_type = rtp->packet.header.payload_type;
            ++received;
          }
      });
    });

  // The data channel: the offerer sends and checks the echo, the answerer echoes.
  int echoed = 0;
  if (connected) {
    if (!args.offerer) {
      if (handler->wait(deadline, [&] { return !handler->channels.empty(); })) {
        std::lock_guard lock(handler->mutex);
        chat = handler->channels.front();
      } else {
        fail("no data channel from the offerer");
      }
    }
    bool open = !args.offerer;
    if (chat) {
      while (!open && Clock::now() < deadline) {
        run([&]() -> awaitable<void> {
          auto state = co_await chat->ready_state();
          open = state && *state == sctp::DataChannelState::Open;
        });
        if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!open) fail("data channel did not open");
    }
    if (chat && open) {
      run([&]() -> awaitable<void> {
        if (auto label = co_await chat->label()) result["label"] = *label;
        for (int i = 0; i < args.messages; ++i) {
          if (args.offerer) {
            const std::string text = "ping " + std::to_string(i);
            if (auto r = co_await chat->send_text(text); !r) {
              fail(std::string("send_text: ") + r.error().message());
              co_return;
            }
            auto m = co_await chat->recv();
            if (!m) {
              fail(std::string("data channel ended before echo ") + std::to_string(i));
              co_return;
            }
            if (!m->is_string || std::string(m->data.begin(), m->data.end()) != text) {
              fail(std::string("wrong echo for ") + text);
              co_return;
            }
            ++echoed;
          } else {
            auto m = co_await chat->recv();
            if (!m) {
              fail(std::string("data channel ended after ") + std::to_string(i) + " messages");
              co_return;
            }
            // One await per statement: g++ 12 destroys the temporaries of a conditional
            // around or inside a co_await twice.
            peerlink::sctp::Result<void> r;
            if (m->is_string) {
              const std::string text(m->data.begin(), m->data.end());
              r = co_await chat->send_text(text);
            } else {
              r = co_await chat->send(m->data);
            }
            if (!r) {
              fail(std::string("echo: ") + r.error().message());
              co_return;
            }
            ++echoed;
          }
        }
      });
    }
  }
  result["dc_messages"] = echoed;

  // Enough RTP from the other side; then say done and wait for the other's done.
  const int wanted = args.packets / 2;
  if (connected) {
    while (received < wanted && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (received < wanted)
      fail(std::string("received ") + std::to_string(received) + " RTP packets, wanted " +
           std::to_string(wanted));
    if (sending.joinable()) sending.join();
  }
  result["rtp_sent"] = sent.load();
  result["rtp_received"] = received.load();
  result["remote_payload_type"] = remote_payload_type.load();
  if (connected && sent < args.packets)
    fail(std::string("sent only ") + std::to_string(sent) + " RTP packets");
  result["ok"] = faults.empty();
  result["faults"] = faults;
  out.send(result);
  out.send(line("done"));
  {
    std::unique_lock lock(inbox.mutex);
    if (!inbox.changed.wait_until(lock, deadline + std::chrono::seconds(5),
                                  [&] { return inbox.done || inbox.eof; }))
      log("the other side did not finish");
  }

  stop = true;
  if (sending.joinable()) sending.join();
  if (pc)
    run([&]() -> awaitable<void> {
      if (auto r = co_await pc->close(); !r) log("close: " + r.error().message());
    });
  if (counter.joinable()) counter.join();
  {
    std::lock_guard lock(handler->mutex);
    handler->channels.clear();
    handler->tracks.clear();
  }
  chat.reset();
  remote_track.reset();
  pc.reset();
  return faults.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: %s --role offerer|answerer --bind ADDR [--packets N] [--messages N] "
                 "[--timeout S]\n",
                 argv[0]);
    return 2;
  }
  std::ios::sync_with_stdio(true);
  return run_peer(*args);
}
