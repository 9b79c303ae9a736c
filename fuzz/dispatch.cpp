// The request parser and dispatch: one message body, as the serve loop hands it over, given
// to servers in the three modes (normal, read-only sandbox, operator). Every reply must be a
// well-formed JSON-RPC reply; a notification may go unanswered.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support.h"

namespace {

struct Servers {
  std::shared_ptr<tl::fuzz::MemoryClient> client = std::make_shared<tl::fuzz::MemoryClient>();
  tl::mcp::Server normal = tl::fuzz::memoryServer(client, false, false);
  tl::mcp::Server sandbox = tl::fuzz::memoryServer(client, false, true);
  tl::mcp::Server operatorMode = tl::fuzz::memoryServer(client, true, false);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Servers* servers = new Servers();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const tl::mcp::Server* s : {&servers->normal, &servers->sandbox, &servers->operatorMode}) {
    const auto reply = s->handle(body);
    if (reply) tl::fuzz::checkReply(*reply);
  }
  servers->client->sent.clear();
  return 0;
}
