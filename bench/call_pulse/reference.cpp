// The floor of the two-client call benchmark: a plain voice loopback with the client's
// device buffers. The microphone (a PulseAudio source) is read in 10 ms fragments, each
// 10 ms frame is Opus-encoded (VoIP, 64 kbit/s, VBR, in-band FEC, as the client's voice
// encoder), sent over UDP to this process, decoded and played with a 40 ms playback target
// and 10 ms requests (what the client's PulseAudio backend asks for).
//
//   call_pulse_reference SOURCE SINK [SECONDS]
//
// Prints "ready" once both streams are open; runs until SIGTERM or SIGINT, or SECONDS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>
#include <vector>

namespace {

constexpr int RATE = 48000;
constexpr int FRAME = RATE / 100;  // 10 ms
constexpr int BITRATE = 64000;
// Packets that wait while the playback stream is full: beyond these the oldest are
// dropped, so that a burst (a stall made up for) does not stay behind as delay for good.
constexpr std::size_t MAX_WAITING = 2;

std::atomic<bool> stopping{false};

// The calling thread at the real-time priority the client gives its audio threads (when
// the process may; otherwise it stays as it is).
void raise_thread() {
  sched_param param{};
  param.sched_priority = 10;
  sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
}

void on_signal(int) {
  stopping = true;
}

pa_simple* open_stream(pa_stream_direction_t direction, const char* device) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, RATE, 1};
  const uint32_t ms = RATE / 1000 * sizeof(float);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  if (direction == PA_STREAM_RECORD) {
    attr.fragsize = 10 * ms;
  } else {
    attr.tlength = 40 * ms;
    attr.minreq = 10 * ms;
  }
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "call_pulse_reference", direction, device, "voice", &spec,
                               nullptr, &attr, &error);
  if (!s) std::fprintf(stderr, "pulseaudio: %s: %s\n", device, pa_strerror(error));
  return s;
}

void play(int sock, pa_simple* sink) {
  raise_thread();
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(RATE, 1, &error);
  if (!decoder) {
    std::fprintf(stderr, "opus decoder: %s\n", opus_strerror(error));
    stopping = true;
    return;
  }
  std::vector<unsigned char> buffer(1500);
  std::vector<float> pcm(FRAME);
  std::deque<std::vector<unsigned char>> waiting;
  while (!stopping) {
    // Everything that has arrived; waits (up to the receive timeout) only when none has.
    for (;;) {
      const ssize_t n =
          recv(sock, buffer.data(), buffer.size(), waiting.empty() ? 0 : MSG_DONTWAIT);
      if (n <= 0) break;
      waiting.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    if (waiting.empty()) continue;  // the timeout: look at the stop flag
    while (waiting.size() > MAX_WAITING) waiting.pop_front();
    const std::vector<unsigned char> packet = std::move(waiting.front());
    waiting.pop_front();
    const int samples = opus_decode_float(
        decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(), FRAME, 0);
    if (samples <= 0) continue;
    if (pa_simple_write(sink, pcm.data(), samples * sizeof(float), &error) < 0) {
      std::fprintf(stderr, "pulseaudio write: %s\n", pa_strerror(error));
      stopping = true;
    }
  }
  opus_decoder_destroy(decoder);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE SINK [SECONDS]\n", argv[0]);
    return 2;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  const double seconds = argc > 3 ? std::atof(argv[3]) : 0.0;

  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    std::perror("udp socket");
    return 1;
  }
  timeval timeout{0, 100'000};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(RATE, 1, OPUS_APPLICATION_VOIP, &error);
  if (!encoder) {
    std::fprintf(stderr, "opus encoder: %s\n", opus_strerror(error));
    return 1;
  }
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(BITRATE));
  opus_encoder_ctl(encoder, OPUS_SET_VBR(1));
  opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(10));

  pa_simple* source = open_stream(PA_STREAM_RECORD, argv[1]);
  pa_simple* sink = open_stream(PA_STREAM_PLAYBACK, argv[2]);
  if (!source || !sink) return 1;
  // What the source gathered while the sink was opened would stay as delay.
  pa_simple_flush(source, &error);
  std::printf("ready\n");
  std::fflush(stdout);

  std::thread player(play, sock, sink);
  raise_thread();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<float> pcm(FRAME);
  std::vector<unsigned char> packet(1500);
  while (!stopping && (seconds <= 0 || std::chrono::steady_clock::now() < end)) {
    if (pa_simple_read(source, pcm.data(), pcm.size() * sizeof(float), &error) < 0) {
      std::fprintf(stderr, "pulseaudio read: %s\n", pa_strerror(error));
      break;
    }
    const opus_int32 n = opus_encode_float(encoder, pcm.data(), FRAME, packet.data(),
                                           static_cast<opus_int32>(packet.size()));
    if (n > 0) sendto(sock, packet.data(), n, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  stopping = true;
  player.join();
  pa_simple_free(sink);
  pa_simple_free(source);
  opus_encoder_destroy(encoder);
  close(sock);
  return 0;
}
