/*
 * Runs the thread loop that hands encoded frames and game audio to each viewer link and steers the
 * encoder in return. fan_out() takes one message at a time, lets handle() apply it, then calls
 * checks(), which may send a keyframe request or a new bit rate. Codec, quality and boost messages
 * go out from handle() at once. The state has no lock, so its methods belong on one thread,
 * start() first and finish() last.
 */
#include "stream/tx/fanout.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "stream/boost/boost.hpp"
#include "switches/switches.hpp"

namespace zarnu::stream::tx {

// At 2,000,000 bit/s a 250,000-byte keyframe gives 2 x 8 x 250,000 / 2,000,000 = 2 s. A
// 50,000-byte one gives 0.4 s and is held at 0.5 s.
std::chrono::microseconds keyframe_spacing(std::uint64_t keyframe_bytes, std::uint32_t rate,
                                           bool no_loss_recovery) {
  if (no_loss_recovery) return MIN_KEYFRAME_SPACING;
  if (rate == 0) return MAX_KEYFRAME_SPACING;
  // Two keyframes' bits over the rate, in microseconds.
  const double us = 2.0 * 8.0 * static_cast<double>(keyframe_bytes) * 1e6 / rate;
  const double least = std::chrono::microseconds(MIN_KEYFRAME_SPACING).count();
  const double most = std::chrono::microseconds(MAX_KEYFRAME_SPACING).count();
  return std::chrono::microseconds(static_cast<std::int64_t>(std::clamp(us, least, most)));
}

std::chrono::microseconds keyframe_spacing(std::uint64_t keyframe_bytes, std::uint32_t rate) {
  return keyframe_spacing(keyframe_bytes, rate, switches::no_loss_recovery());
}

CodecWish choose_codec(std::span<const std::shared_ptr<FanoutLink>> links, bool av1_available,
                       config::CodecChoice pin) {
  CodecWish wish;
  bool all_take_av1 = true;
  for (const auto& link : links) {
    const auto takes = link->accepts_av1();
    // An unanswered link has no vote, so it cannot hold AV1 back; once it answers no, the next
    // choice drops AV1.
    if (!takes) continue;
    ++wish.counted;
    all_take_av1 = all_take_av1 && *takes;
  }
  wish.av1 = av1_available && pin != config::CodecChoice::H264 && all_take_av1;
  return wish;
}

encode::ThreadRaise raise_stream_thread() {
  auto boost = std::make_shared<boost::ThreadBoost>(boost::raise_encoder_thread("Capture"));
  std::string kind = boost->name();
  return {std::move(kind), std::move(boost)};
}

FanoutState::FanoutState(FanoutParts parts) : p_(std::move(parts)), bitrate_(p_.initial_bitrate) {}

void FanoutState::start() {
  if (p_.boost) {
    raise();
    log::info(TARGET, "stream fan-out priority", {{"kind", boost_->kind}});
  }
  // With no links yet, AV1 is chosen when available and not pinned away; av1_ starts false, so
  // otherwise nothing is sent.
  run_codec_choice();
}

void FanoutState::raise() {
  boost_ = p_.raise_thread ? p_.raise_thread() : encode::ThreadRaise{"none", nullptr};
}

void FanoutState::send(encode::EncoderControl message) {
  if (p_.control) (void)p_.control->try_send(std::move(message));
}

void FanoutState::run_codec_choice() {
  const CodecWish wish = choose_codec(links_, p_.av1_available, p_.pin);
  // Going on only for a real switch keeps a repeated check from asking for needless keyframes.
  if (wish.av1 == av1_) return;
  log::info(TARGET, "stream codec", {{"from", av1_}, {"to", wish.av1}, {"viewers", wish.counted}});
  av1_ = wish.av1;
  send(encode::control::Codec{av1_});
  keyframe_wanted_ = true;
}

void FanoutState::remove_links(UserId viewer) {
  std::erase_if(links_, [&](const auto& link) { return link->viewer() == viewer; });
}

void FanoutState::write_video(const encode::EncodedFrame& frame, Instant now) {
  bool taken = false;
  // Failed viewers are collected first, since erasing from links_ inside the loop would invalidate
  // its iterators.
  std::vector<UserId> failed;
  for (const auto& link : links_) {
    auto written = link->write_video(frame);
    if (!written) {
      log::trace(TARGET, "stream write failed",
                 {{"viewer", link->viewer().value}, {"error", written.error()}});
      failed.push_back(link->viewer());
    } else if (*written == VideoWrite::Taken) {
      taken = true;
    }
  }
  for (const UserId viewer : failed) remove_links(viewer);
  // A frame counts as sent only when a viewer's link queued it.
  if (taken) p_.sent_frames->fetch_add(1, std::memory_order_relaxed);
  if (frame.keyframe) {
    last_keyframe_ = now;
    last_keyframe_bytes_ = frame.data ? frame.data->size() : 0;
    keyframe_wanted_ = false;
  }
}

void FanoutState::write_audio(const game_audio::GameAudioPacket& packet) {
  for (const auto& link : links_)
    if (auto written = link->write_audio(packet); !written)
      log::trace(TARGET, "audio write failed",
                 {{"viewer", link->viewer().value}, {"error", written.error()}});
}

bool FanoutState::handle(FanoutMsg message, Instant now) {
  bool go_on = true;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, fanout::AddLink>) {
          if (!m.link) return;
          // Read before the link is moved into links_, which leaves m.link null.
          const auto takes = m.link->accepts_av1();
          log::debug(TARGET, "stream link added",
                     {{"viewer", m.link->viewer().value},
                      {"av1", takes ? (*takes ? "true" : "false") : "unknown"}});
          links_.push_back(std::move(m.link));
          // A decoder can only start at a keyframe, so a new viewer needs one soon.
          keyframe_wanted_ = true;
          run_codec_choice();
        } else if constexpr (std::is_same_v<M, fanout::RemoveLink>) {
          remove_links(m.viewer);
          // A departed viewer's low estimate would otherwise keep holding the rate down for the
          // rest.
          bitrate_.remove_estimate(m.viewer);
          run_codec_choice();
        } else if constexpr (std::is_same_v<M, fanout::Video>) {
          write_video(m.frame, now);
        } else if constexpr (std::is_same_v<M, fanout::Audio>) {
          write_audio(m.packet);
        } else if constexpr (std::is_same_v<M, fanout::WantKeyframe>) {
          keyframe_wanted_ = true;
        } else if constexpr (std::is_same_v<M, fanout::ViewerRate>) {
          bitrate_.set_estimate(m.viewer, m.bps);
        } else if constexpr (std::is_same_v<M, fanout::RateCap>) {
          bitrate_.set_cap(m.bps);
        } else if constexpr (std::is_same_v<M, fanout::Share>) {
          bitrate_.set_share(m.share);
        } else if constexpr (std::is_same_v<M, fanout::Quality>) {
          send(encode::control::Quality{m.cap, m.fps});
        } else if constexpr (std::is_same_v<M, fanout::CodecPin>) {
          p_.pin = m.pin;
          run_codec_choice();
        } else if constexpr (std::is_same_v<M, fanout::Recheck>) {
          // accepts_av1() is only polled, so a late answer changes the codec through this message
          // or the next link or pin change.
          run_codec_choice();
        } else if constexpr (std::is_same_v<M, fanout::Boost>) {
          // Dropping the old hold first matters: raise() alone would take the new one before its
          // assignment released the old.
          boost_.reset();
          if (m.on) raise();
          log::info(TARGET, "stream fan-out priority",
                    {{"on", m.on}, {"kind", boost_ ? boost_->kind : std::string("none")}});
          send(encode::control::Boost{m.on});
        } else {
          static_assert(std::is_same_v<M, fanout::Stop>);
          go_on = false;
        }
      },
      message);
  return go_on;
}

void FanoutState::checks(Instant now) {
  if (keyframe_wanted_) {
    // The first request goes out at once. Until a keyframe's size is known, the size of 0 puts the
    // spacing at its 0.5 s minimum.
    const bool due =
        !last_keyframe_ ||
        now - *last_keyframe_ >= keyframe_spacing(last_keyframe_bytes_, bitrate_.current());
    if (due) {
      send(encode::control::ForceKeyframe{});
      // Counting the request as a keyframe restarts the spacing, so further wishes do not repeat
      // it before the encoder has had time to answer.
      last_keyframe_ = now;
      keyframe_wanted_ = false;
    }
  }
  if (const auto change = bitrate_.maybe_change(now); change.changed)
    send(encode::control::SetBitrate{change.target});
}

void FanoutState::finish() {
  // fan_out() and the destructor both end here, so the second call must do nothing.
  if (finished_) return;
  finished_ = true;
  links_.clear();
  if (p_.control) p_.control->close();
  p_.control.reset();
  boost_.reset();
}

void fan_out(FanoutChannel::Receiver input, FanoutParts parts) {
  // Copied out before parts is moved into the state.
  auto now = parts.now;
  FanoutState state(std::move(parts));
  state.start();
  for (;;) {
    // The bounded wait lets checks() run during silence, so a keyframe or rate change held back by
    // spacing still goes out.
    if (auto message = input.receive_for(RECEIVE_WAIT)) {
      if (!state.handle(std::move(*message), now())) break;
    } else if (input.ended()) {
      break;
    }
    state.checks(now());
  }
  state.finish();
}

}  // namespace zarnu::stream::tx
