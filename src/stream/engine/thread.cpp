// The engine's task, its thread and the subscription that starts it.
#include <pthread.h>

#include <exception>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <peerlink/runtime/async_runtime.hpp>

#include "log/log.hpp"
#include "stream/engine/engine.hpp"
#include "stream/engine/engine_live.hpp"
#include "threads/census.hpp"
#include "threads/channel.hpp"

namespace zarnu::stream::engine {

namespace asio = ::boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Engine threads still running. Never destroyed: an engine that outlives the wait at quit
// must still find it.
threads::Census& running() {
  static auto* census = new threads::Census;
  return *census;
}

// The loop's doorbell: rung from any thread, heard on the engine's runtime. A ring while
// the loop is busy is remembered, so it never waits past one.
struct Bell {
  explicit Bell(asio::any_io_executor executor) : timer(executor) {}
  asio::steady_timer timer;
  bool rung = false;
};

std::function<void()> ringer(asio::any_io_executor executor, const std::shared_ptr<Bell>& bell) {
  return [executor, weak = std::weak_ptr<Bell>(bell)] {
    asio::post(executor, [weak] {
      if (auto b = weak.lock()) {
        b->rung = true;
        b->timer.cancel();
      }
    });
  };
}

// Where the links' events, the pipeline's notices and word of each command the window
// offered wait, in the order they came.
namespace inbox {
struct CommandCame {};
struct LinkInput {
  std::uint64_t sequence = 0;
  ViewerLinkEvent event;
};
struct NoticeInput {
  std::uint64_t generation = 0;  // the pipeline's
  pipeline::PipelineNotice notice = pipeline::PipelineNotice::CaptureEnded;
};
using Item = std::variant<CommandCame, LinkInput, NoticeInput>;
}  // namespace inbox

// Some senders are the engine's own tasks on its thread, so a send never waits: a full inbox
// (INBOX_SIZE) drops and counts. A dropped word of a command is harmless (the loop also
// polls the commands); the links' keyframe needs and rates come again.
using Inbox = threads::Channel<inbox::Item>;

// Events from the engine to the window: a handful a second, taken at once.
constexpr std::size_t EVENT_QUEUE_SIZE = 4096;

// The engine's hands: owns the live pipeline, performs the engine's effects in order and
// hands each result back before the next input.
class Shell {
 public:
  Shell(std::shared_ptr<commands::StreamCmdQueue> commands, Seams seams,
        std::function<void(StreamEvent)> emit)
      : commands_(std::move(commands)),
        seams_(std::move(seams)),
        emit_(std::move(emit)),
        engine_(seams_.no_adapt),
        inbox_(std::make_shared<Inbox>(INBOX_SIZE, threads::Full::Drop)) {}

  asio::awaitable<void> run();

 private:
  asio::awaitable<void> take(inbox::Item item);
  asio::awaitable<void> tick();
  asio::awaitable<void> perform(Output out);

  asio::awaitable<void> emit(effect::Emit e);
  asio::awaitable<void> fanout(effect::Fanout e);
  asio::awaitable<void> start(effect::StartPipeline e);
  asio::awaitable<void> stop(effect::StopPipeline e);
  asio::awaitable<void> game_audio(effect::GameAudio e);
  asio::awaitable<void> boost(effect::Boost e);
  asio::awaitable<void> build_link(effect::BuildLink e);
  asio::awaitable<void> apply_answer(effect::ApplyAnswer e);
  asio::awaitable<void> add_candidate(effect::AddCandidate e);
  asio::awaitable<void> close(effect::Close e);
  asio::awaitable<void> ask_route(effect::AskRoute e);
  asio::awaitable<void> requeue(effect::Requeue e);

  transport::LinkEventSender link_sender(std::uint64_t sequence) {
    return [weak = std::weak_ptr<Inbox>(inbox_), sequence](ViewerLinkEvent event) {
      auto inbox = weak.lock();
      if (!inbox) return false;
      // Dropped when full: the link goes on all the same.
      return inbox->send(inbox::LinkInput{sequence, std::move(event)}) || !inbox->closed();
    };
  }
  pipeline::NoticeSender notice_sender(std::uint64_t generation) {
    return [weak = std::weak_ptr<Inbox>(inbox_), generation](pipeline::PipelineNotice notice) {
      if (auto inbox = weak.lock()) (void)inbox->send(inbox::NoticeInput{generation, notice});
    };
  }

  std::shared_ptr<commands::StreamCmdQueue> commands_;
  Seams seams_;
  std::function<void(StreamEvent)> emit_;
  Engine engine_;
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<Pipeline> pipeline_;
  std::optional<Instant> deadline_;
};

asio::awaitable<void> Shell::run() {
  auto executor = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Bell>(executor);
  inbox_->on_send(ringer(executor, bell));
  commands_->set_wake([weak = std::weak_ptr<Inbox>(inbox_)] {
    if (auto inbox = weak.lock()) (void)inbox->send(inbox::CommandCame{});
  });
  for (;;) {
    bell->rung = false;
    if (deadline_ && Clock::now() >= *deadline_) {
      auto step = tick();
      co_await std::move(step);
      continue;
    }
    if (auto item = inbox_->try_receive()) {
      auto step = take(std::move(*item));
      co_await std::move(step);
      continue;
    }
    // A command offered before the wake was set has no word in the inbox.
    if (auto command = commands_->try_receive()) {
      auto step = perform(engine_.on_command(std::move(*command)));
      co_await std::move(step);
      continue;
    }
    // Taken everything the window sent: the engine ends with it.
    if (commands_->sending_closed()) break;
    if (bell->rung) continue;
    if (deadline_)
      bell->timer.expires_at(*deadline_);
    else
      bell->timer.expires_after(std::chrono::hours(1));
    auto waited = bell->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(waited);
  }
  auto stopping = perform(engine_.on_window_gone());
  co_await std::move(stopping);
  commands_->set_wake(nullptr);
  inbox_->on_send(nullptr);
  if (const std::uint64_t dropped = inbox_->dropped())
    log::warn(TARGET, "stream engine inbox full; inputs dropped", {{"dropped", dropped}});
}

asio::awaitable<void> Shell::take(inbox::Item item) {
  Output out = std::visit(
      Overloaded{
          [&](inbox::CommandCame&) {
            auto command = commands_->try_receive();
            // None when the window's end went, or the command was taken already.
            return command ? engine_.on_command(std::move(*command)) : Output{{}, deadline_};
          },
          [&](inbox::LinkInput& l) {
            return engine_.on_link_event(l.sequence, std::move(l.event));
          },
          [&](inbox::NoticeInput& n) { return engine_.on_notice(n.generation, n.notice); },
      },
      item);
  auto step = perform(std::move(out));
  co_await std::move(step);
}

asio::awaitable<void> Shell::tick() {
  PipelineSecond second;
  if (pipeline_) {
    second.totals = pipeline_->read();
    second.context = pipeline_->second_context();
    second.boost = pipeline_->has_boost();
    second.boost_text = pipeline_->boost_text();
    second.av1_available = pipeline_->av1_available();
  }
  auto step = perform(engine_.on_deadline(Clock::now(), std::move(second)));
  co_await std::move(step);
}

asio::awaitable<void> Shell::perform(Output out) {
  deadline_ = out.deadline;
  for (Effect& effect : out.effects) {
    auto step =
        std::visit(Overloaded{
                       [this](effect::Emit& e) { return emit(std::move(e)); },
                       [this](effect::Fanout& e) { return fanout(std::move(e)); },
                       [this](effect::StartPipeline& e) { return start(std::move(e)); },
                       [this](effect::StopPipeline& e) { return stop(e); },
                       [this](effect::GameAudio& e) { return game_audio(e); },
                       [this](effect::Boost& e) { return boost(e); },
                       [this](effect::BuildLink& e) { return build_link(std::move(e)); },
                       [this](effect::ApplyAnswer& e) { return apply_answer(std::move(e)); },
                       [this](effect::AddCandidate& e) { return add_candidate(std::move(e)); },
                       [this](effect::Close& e) { return close(std::move(e)); },
                       [this](effect::AskRoute& e) { return ask_route(std::move(e)); },
                       [this](effect::Requeue& e) { return requeue(std::move(e)); },
                   },
                   effect);
    co_await std::move(step);
  }
}

asio::awaitable<void> Shell::emit(effect::Emit e) {
  if (emit_) emit_(std::move(e.event));
  co_return;
}

asio::awaitable<void> Shell::fanout(effect::Fanout e) {
  if (pipeline_) (void)pipeline_->send(std::move(e.msg));
  co_return;
}

asio::awaitable<void> Shell::start(effect::StartPipeline e) {
  auto started = seams_.start_pipeline(e.start, notice_sender(e.generation));
  std::expected<PipelineStart, std::string> facts = std::unexpected(std::string());
  if (started) {
    pipeline_ = std::move(*started);
    facts = PipelineStart{pipeline_->read(), pipeline_->sound(), pipeline_->window_source()};
  } else {
    facts = std::unexpected(std::move(started.error()));
  }
  auto step = perform(engine_.on_started(e.generation, std::move(facts), Clock::now()));
  co_await std::move(step);
}

asio::awaitable<void> Shell::stop(effect::StopPipeline) {
  if (std::unique_ptr<Pipeline> pipeline = std::move(pipeline_)) pipeline->stop();
  co_return;
}

asio::awaitable<void> Shell::game_audio(effect::GameAudio e) {
  if (!pipeline_) co_return;
  auto step = perform(engine_.on_sound(pipeline_->set_game_audio(e.on)));
  co_await std::move(step);
}

asio::awaitable<void> Shell::boost(effect::Boost e) {
  if (!pipeline_) co_return;
  const std::string applied = pipeline_->set_boost(e.on);
  if (e.on)
    log::info(TARGET, "stream boost on", {{"applied", applied}});
  else
    log::info(TARGET, "stream boost off");
}

asio::awaitable<void> Shell::build_link(effect::BuildLink e) {
  auto building =
      seams_.build_link(LinkRequest{e.viewer, e.ice, e.bitrate, link_sender(e.sequence)});
  auto built = co_await std::move(building);
  auto step = perform(engine_.on_link_built(e.viewer, e.sequence, std::move(built)));
  co_await std::move(step);
}

asio::awaitable<void> Shell::apply_answer(effect::ApplyAnswer e) {
  auto applying = e.connection->apply_answer(std::move(e.sdp));
  auto applied = co_await std::move(applying);
  auto step = perform(engine_.on_answer_applied(e.viewer, e.sequence, std::move(applied)));
  co_await std::move(step);
}

asio::awaitable<void> Shell::add_candidate(effect::AddCandidate e) {
  auto adding = e.connection->add_candidate(std::move(e.text));
  auto added = co_await std::move(adding);
  if (added) co_return;
  if (e.early)
    log::debug(TARGET, "early ice candidate refused", {{"error", added.error()}});
  else
    log::debug(TARGET, "stream ice candidate refused",
               {{"viewer", e.viewer.value}, {"error", added.error()}});
}

asio::awaitable<void> Shell::close(effect::Close e) {
  auto closing = e.connection->close();
  co_await std::move(closing);
}

asio::awaitable<void> Shell::ask_route(effect::AskRoute e) {
  auto asking = e.connection->route(e.force_relay);
  auto route = co_await std::move(asking);
  auto step = perform(engine_.on_route(e.viewer, std::move(route)));
  co_await std::move(step);
}

asio::awaitable<void> Shell::requeue(effect::Requeue e) {
  (void)inbox_->send(inbox::LinkInput{e.sequence, std::move(e.event)});
  co_return;
}

}  // namespace

asio::awaitable<void> run(std::shared_ptr<commands::StreamCmdQueue> commands, Seams seams,
                          std::function<void(StreamEvent)> emit) {
  Shell shell(std::move(commands), std::move(seams), std::move(emit));
  auto running = shell.run();
  co_await std::move(running);
}

void run_thread(std::shared_ptr<commands::StreamCmdQueue> commands,
                std::function<void(StreamEvent)> emit, Seams seams) {
  // The peer connections spawn their tasks on the runtime that drives the calling thread:
  // this thread drives one of its own.
  auto built = peerlink::runtime::AsyncRuntime::build();
  if (!built) {
    log::error(TARGET, "stream engine runtime", {{"error", built.error().to_string()}});
    commands->close();
    return;
  }
  std::shared_ptr<peerlink::runtime::AsyncRuntime> runtime = std::move(*built);
  {
    // Current also after the run, while what the links left behind goes.
    peerlink::runtime::AsyncRuntime::Enter enter(*runtime);
    asio::co_spawn(runtime->io(), run(commands, std::move(seams), std::move(emit)),
                   [runtime = runtime.get()](std::exception_ptr failure) {
                     runtime->io().stop();
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       log::error(TARGET, "stream engine ended", {{"error", e.what()}});
                     }
                   });
    runtime->run();
    runtime->shutdown();
  }
  commands->close();
}

bool wait_for_engines(std::chrono::milliseconds limit) {
  return running().wait_for_none(limit);
}

void spawn(const std::function<bool(Feed)>& deliver, const std::function<bool()>& stopped,
           Seams seams) {
  auto commands = std::make_shared<commands::StreamCmdQueue>();
  auto [events_out, events_in] =
      threads::channel<StreamEvent>(EVENT_QUEUE_SIZE, threads::Full::Drop);
  running().started();
  try {
    std::thread thread([commands, out = std::move(events_out), seams = std::move(seams)]() mutable {
      pthread_setname_np(pthread_self(), "zarnu-stream");
      {
        auto mine = std::move(commands);
        run_thread(
            mine, [&out](StreamEvent event) { (void)out.send(std::move(event)); },
            std::move(seams));
        out = {};  // the event queue closes with the engine
        seams = {};
      }
      // Last: what the thread held is gone, the quit may go on.
      running().ended();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    running().ended();
    log::error(TARGET, "stream engine thread", {{"error", e.what()}});
    return;
  }
  if (!deliver(commands::StreamCommandSender{commands::window_end(commands)})) return;
  while (!stopped()) {
    auto event = events_in.receive_for(std::chrono::milliseconds(200));
    if (event) {
      if (!deliver(std::move(*event))) return;
    } else if (events_in.ended()) {
      return;
    }
  }
}

}  // namespace zarnu::stream::engine
