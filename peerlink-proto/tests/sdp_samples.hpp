// Session descriptions of the shapes our peer connections exchange.
#pragma once

#include <string>
#include <string_view>

namespace peerlink::proto::test::sdp_samples {

// Voice (Opus + RED), stream video (H.264 with RTX, AV1) and a data channel in one
// BUNDLE, with host, mDNS, TCP, server-reflexive and relay candidates.
inline constexpr std::string_view OFFER = R"(v=0
o=- 4611731400430051336 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0 1 2
a=extmap-allow-mixed
a=msid-semantic: WMS
a=ice-options:trickle
m=audio 9 UDP/TLS/RTP/SAVPF 111 63
c=IN IP4 0.0.0.0
b=AS:64
a=rtcp:9 IN IP4 0.0.0.0
a=candidate:1467250027 1 udp 2122260223 192.168.1.20 46243 typ host generation 0
a=candidate:3f2a9c1e 1 udp 2122260223 3f2a9c1e-7b4d-4e2f-9a6b-0c1d2e3f4a5b.local 50000 typ host
a=candidate:1467250027 1 tcp 1518280447 192.168.1.20 9 typ host tcptype passive generation 0
a=candidate:435653019 1 udp 1686052607 203.0.113.7 61000 typ srflx raddr 192.168.1.20 rport 46243 generation 0 network-cost 10
a=candidate:2157334355 1 udp 33562367 198.51.100.9 3478 typ relay raddr 203.0.113.7 rport 61000
a=end-of-candidates
a=ice-ufrag:h6vY
a=ice-pwd:VOkJxbRl1RmTxUk/WvJxBt
a=fingerprint:sha-256 19:E2:1C:3B:4B:9F:81:E6:B8:5C:F4:A5:A8:D8:73:04:BB:05:2F:70:9F:04:A9:0E:05:E9:26:33:E8:70:88:A2
a=setup:actpass
a=mid:0
a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid
a=sendrecv
a=msid:zarnu-voice voice-track
a=rtcp-mux
a=rtpmap:111 opus/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1
a=rtpmap:63 red/48000/2
a=fmtp:63 111/111
a=ssrc:3735928559 cname:zarnu
a=ssrc:3735928559 msid:zarnu-voice voice-track
m=video 9 UDP/TLS/RTP/SAVPF 102 103 45
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:h6vY
a=ice-pwd:VOkJxbRl1RmTxUk/WvJxBt
a=fingerprint:sha-256 19:E2:1C:3B:4B:9F:81:E6:B8:5C:F4:A5:A8:D8:73:04:BB:05:2F:70:9F:04:A9:0E:05:E9:26:33:E8:70:88:A2
a=setup:actpass
a=mid:1
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:5/sendonly urn:3gpp:video-orientation
a=sendonly
a=msid:zarnu-stream video-track
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:102 H264/90000
a=rtcp-fb:102 goog-remb
a=rtcp-fb:102 transport-cc
a=rtcp-fb:102 ccm fir
a=rtcp-fb:102 nack
a=rtcp-fb:102 nack pli
a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtpmap:103 rtx/90000
a=fmtp:103 apt=102
a=rtpmap:45 AV1/90000
a=rtcp-fb:* nack
a=fmtp:45 profile=0;level-idx=8;tier=0
a=ssrc-group:FID 1001 1002
a=ssrc:1001 cname:zarnu
a=ssrc:1001 msid:zarnu-stream video-track
a=ssrc:1002 cname:zarnu
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=ice-ufrag:h6vY
a=ice-pwd:VOkJxbRl1RmTxUk/WvJxBt
a=fingerprint:sha-256 19:E2:1C:3B:4B:9F:81:E6:B8:5C:F4:A5:A8:D8:73:04:BB:05:2F:70:9F:04:A9:0E:05:E9:26:33:E8:70:88:A2
a=setup:actpass
a=mid:2
a=sctp-port:5000
a=max-message-size:262144
)";

// A viewer's answer: receives the video, sends nothing, no data channel.
inline constexpr std::string_view ANSWER = R"(v=0
o=- 7733164022918834210 1 IN IP4 0.0.0.0
s=-
t=0 0
a=group:BUNDLE 0
m=video 9 UDP/TLS/RTP/SAVPF 102
c=IN IP4 0.0.0.0
a=candidate:2130706431 1 udp 2130706431 10.0.0.5 50002 typ host
a=end-of-candidates
a=ice-ufrag:Xk2p
a=ice-pwd:kq9ZbVd2JmQeR7yTsW4nAa
a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9
a=setup:active
a=mid:0
a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=recvonly
a=rtcp-mux
a=rtpmap:102 H264/90000
a=rtcp-fb:102 nack pli
a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
)";

// LF line ends to CRLF.
inline std::string crlf(std::string_view lf) {
  // Builds the text a description is expected to write. The samples above are raw strings with LF
  // line ends, while the writer ends its lines with CRLF, so comparing against a sample directly
  // would fail on the first line. Tests also parse the unconverted sample to show that both kinds
  // of line end give the same description.
  std::string out;
  for (char c : lf) {
    // Each LF gets a carriage return before it, without a look at the character that came earlier.
    // The input must therefore have plain LF ends: text that already has CRLF would come out with
    // two carriage returns per line. As an example, "v=0\ns=-\n" has 8 characters and becomes 10,
    // one more for each line.
    if (c == '\n') out += '\r';
    // Runs for the LF as well, which completes the pair. All other characters are copied
    // unchanged, including blanks at the end of a line.
    out += c;
  }
  // The result is a new string that owns its text, so callers can cut it or append to it without
  // touching the constant sample. Both samples end with a line end, so their converted forms end
  // with CRLF. An empty input gives an empty string.
  return out;
}

}  // namespace peerlink::proto::test::sdp_samples
