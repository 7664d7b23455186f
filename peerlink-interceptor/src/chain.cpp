#include <peerlink/interceptor/chain.hpp>
#include <peerlink/interceptor/log.hpp>
#include <peerlink/interceptor/registry.hpp>

namespace peerlink::interceptor::chain {

Result<void> ChainEnd::handle_read(TaggedPacket packet) {
  if (auto* compound = packet.rtcp()) {
    if (packet.has_note(NoteKind::PictureLoss)) {
      // Reaches the application whole.
    } else if (packet.notes.empty()) {
      return {};
    } else {
      compound->clear();
    }
  }
  read_queue_.push_back(std::move(packet));
  return {};
}

Result<void> ChainEnd::handle_write(TaggedPacket packet) {
  write_queue_.push_back(std::move(packet));
  return {};
}

Chain::Chain(std::vector<std::unique_ptr<Interceptor>> stages) : stages_(std::move(stages)) {
  stages_.push_back(std::make_unique<ChainEnd>());
}

namespace {

void warn_failed(const Error& error) {
  log::emit(log::Level::Warn, TARGET, "interceptor handle failed: {}", error.message());
}

}  // namespace

void Chain::read_pass() {
  for (auto& stage : stages_) {
    for (std::size_t n = pass_.size(); n > 0; --n) {
      if (auto r = stage->handle_read(pass_.take_front()); !r) warn_failed(r.error());
    }
    while (auto out = stage->poll_read()) pass_.push_back(std::move(*out));
  }
  while (!pass_.empty()) read_out_.push_back(pass_.take_front());
}

void Chain::write_pass() {
  for (auto it = stages_.rbegin(); it != stages_.rend(); ++it) {
    for (std::size_t n = pass_.size(); n > 0; --n) {
      if (auto r = (*it)->handle_write(pass_.take_front()); !r) warn_failed(r.error());
    }
    while (auto out = (*it)->poll_write()) pass_.push_back(std::move(*out));
  }
  while (!pass_.empty()) write_out_.push_back(pass_.take_front());
}

Result<void> Chain::handle_read(TaggedPacket packet) {
  pass_.push_back(std::move(packet));
  read_pass();
  return {};
}

std::optional<TaggedPacket> Chain::poll_read() {
  if (read_out_.empty()) read_pass();
  return read_out_.pop();
}

Result<void> Chain::handle_write(TaggedPacket packet) {
  pass_.push_back(std::move(packet));
  write_pass();
  return {};
}

std::optional<TaggedPacket> Chain::poll_write() {
  if (write_out_.empty()) write_pass();
  return write_out_.pop();
}

Result<void> Chain::handle_timeout(Instant now) {
  for (auto& stage : stages_) {
    if (auto r = stage->handle_timeout(now); !r) return r;
  }
  return {};
}

std::optional<Instant> Chain::poll_timeout() {
  std::optional<Instant> earliest;
  for (auto& stage : stages_) {
    if (auto t = stage->poll_timeout(); t && (!earliest || *t < *earliest)) earliest = t;
  }
  return earliest;
}

Result<void> Chain::close() {
  for (auto& stage : stages_) {
    if (auto r = stage->close(); !r) return r;
  }
  return {};
}

void Chain::bind_local_stream(const StreamInfo& info) {
  for (auto& stage : stages_) stage->bind_local_stream(info);
}
void Chain::unbind_local_stream(const StreamInfo& info) {
  for (auto& stage : stages_) stage->unbind_local_stream(info);
}
void Chain::bind_remote_stream(const StreamInfo& info) {
  for (auto& stage : stages_) stage->bind_remote_stream(info);
}
void Chain::unbind_remote_stream(const StreamInfo& info) {
  for (auto& stage : stages_) stage->unbind_remote_stream(info);
}

Chain Chain::build(registry::Registry registry) {
  return Chain(std::move(registry).take_stages());
}

}  // namespace peerlink::interceptor::chain
