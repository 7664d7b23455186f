// The real pipeline and links, as the client runs them.
#include "stream/engine/engine.hpp"

namespace zarnu::stream::engine {

Seams real_seams() {
  Seams seams;
  seams.start_pipeline = [](const app::stream_cmd::Start&, NoticeSender)
      -> std::expected<std::unique_ptr<Pipeline>, std::string> {
    return std::unexpected(std::string("streaming is not available in this build"));
  };
  seams.build_link = [](LinkRequest) -> boost::asio::awaitable<std::expected<BuiltLink, std::string>> {
    co_return std::unexpected(std::string("streaming is not available in this build"));
  };
  return seams;
}

}  // namespace zarnu::stream::engine
