#include <platform/fake_video.hpp>

#include <algorithm>

namespace platform::video {

namespace {

Failure refused(std::string message) {
  Failure failure;
  failure.code = -1;
  failure.message = std::move(message);
  return failure;
}

class ScriptedTransform final : public AsyncTransform {
 public:
  explicit ScriptedTransform(std::shared_ptr<TransformScript> script) : s_(std::move(script)) {}

  std::expected<void, Failure> set_output_type(const OutputType& type) override {
    if (s_->refused_profiles.contains(type.profile))
      return std::unexpected(refused("profile refused"));
    s_->output_type = type;
    return {};
  }
  std::expected<void, Failure> set_input_type(const InputType& type) override {
    if (s_->input_type_failure) return std::unexpected(*s_->input_type_failure);
    s_->input_type = type;
    return {};
  }
  bool has_codec_properties() const override { return s_->codec_properties; }
  std::expected<void, Failure> set_property(Property property, std::uint32_t value) override {
    if (!s_->codec_properties || s_->refused_properties.contains(property))
      return std::unexpected(refused("property refused"));
    s_->properties.emplace_back(property, value);
    return {};
  }
  std::expected<void, Failure> message(Message message) override {
    s_->messages.push_back(message);
    if (auto it = s_->message_failures.find(message); it != s_->message_failures.end())
      return std::unexpected(it->second);
    if (message == Message::CommandDrain && s_->drain_time)
      s_->schedule(*s_->drain_time, Event::DrainComplete);
    return {};
  }
  std::expected<Event, Failure> next_event() override {
    if (s_->events.empty() || s_->events.front().first > s_->now())
      return std::unexpected(no_event_waiting());
    auto event = std::move(s_->events.front().second);
    s_->events.pop_front();
    return event;
  }
  std::expected<Produced, Failure> process_output() override {
    if (s_->outputs.empty()) return Produced{NoSample{}};
    auto out = std::move(s_->outputs.front());
    s_->outputs.pop_front();
    return out;
  }
  std::expected<void, Failure> renegotiate_output() override {
    if (s_->renegotiate_failure) return std::unexpected(*s_->renegotiate_failure);
    ++s_->renegotiations;
    return {};
  }
  std::expected<void, Failure> process_input(const BgraPicture&, std::int64_t time,
                                             std::int64_t duration) override {
    if (s_->input_failure) return std::unexpected(*s_->input_failure);
    s_->inputs.push_back(time);
    s_->durations.push_back(duration);
    if (s_->on_input) s_->on_input(*s_, time);
    return {};
  }
  void shutdown() override {
    if (s_->on_shutdown) s_->on_shutdown();
    const auto at = s_->now();
    std::lock_guard lock(s_->mutex);
    s_->shut_down_at = at;
  }

 private:
  std::shared_ptr<TransformScript> s_;
};

}  // namespace

void TransformScript::schedule(std::chrono::microseconds after,
                               std::expected<Event, Failure> event) {
  const Instant at = now() + after;
  const auto pos = std::ranges::upper_bound(events, at, {}, [](const auto& e) { return e.first; });
  events.insert(pos, {at, std::move(event)});
}

std::unique_ptr<AsyncTransform> scripted_transform(std::shared_ptr<TransformScript> script) {
  return std::make_unique<ScriptedTransform>(std::move(script));
}

}  // namespace platform::video
