// The frame reader and serve loop: a byte stream, read in pieces of a size the first byte
// chooses, through the serve loop of an operator-mode server. What it writes must be whole
// frames in one of the two framings, each carrying a well-formed reply; the loop ends at the
// end of the input or with one of its framing errors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mcp/framing.h"
#include "support.h"

namespace {

class BytesInput final : public tl::mcp::InputStream {
 public:
  BytesInput(std::string_view s, size_t piece) : s_(s), piece_(piece) {}
  tl::Result<size_t> read(char* buf, size_t len) override {
    const size_t n = std::min({len, piece_, s_.size()});
    std::copy_n(s_.data(), n, buf);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
  size_t piece_;
};

// Cuts the output into frames and checks each reply.
void checkOutput(std::string_view out) {
  constexpr std::string_view kHeader = "Content-Length: ";
  while (!out.empty()) {
    if (out.starts_with(kHeader)) {
      const size_t end = out.find("\r\n\r\n");
      tl::fuzz::check(end != std::string_view::npos, "header frame has its blank line", out);
      const std::string digits(out.substr(kHeader.size(), end - kHeader.size()));
      tl::fuzz::check(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos,
                      "Content-Length is a decimal number", digits);
      const size_t n = std::stoul(digits);
      tl::fuzz::check(out.size() - end - 4 >= n, "header frame body is whole", out);
      tl::fuzz::checkReply(out.substr(end + 4, n));
      out.remove_prefix(end + 4 + n);
    } else {
      const size_t nl = out.find('\n');
      tl::fuzz::check(nl != std::string_view::npos, "line frame ends with a line feed", out);
      tl::fuzz::checkReply(out.substr(0, nl));
      out.remove_prefix(nl + 1);
    }
  }
}

bool knownLoopError(std::string_view e) {
  for (std::string_view prefix : {"invalid frame header: ", "invalid Content-Length header: ",
                                  "missing Content-Length header", "unexpected EOF", "frame too large: "}) {
    if (e.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Pieces of 1 to 8 bytes, of 16 to 268, or of 4096, so that frames cross read boundaries
  // anywhere. (Every read costs the reader a 64 KiB buffer extension, so the smallest pieces
  // are the slowest inputs.)
  const size_t piece = data[0] < 0x40   ? static_cast<size_t>(data[0] % 8) + 1
                       : data[0] < 0x80 ? static_cast<size_t>(data[0] - 0x40) * 4 + 16
                                        : 4096;
  auto client = std::make_shared<tl::fuzz::MemoryClient>();
  tl::mcp::Config cfg;
  // ServeStdio builds its own server: the same configuration memoryServer makes.
  static const tl::mcp::Config base = tl::fuzz::memoryServer(client, true, false).config();
  cfg = base;
  cfg.HTTPClient = client;
  BytesInput in(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  tl::StringWriter out;
  // A bound far below the real one, so that oversized frames are reached with small inputs.
  auto served = tl::mcp::ServeStdio(tl::Context::background(), in, out, cfg, 512);
  if (!served)
    tl::fuzz::check(knownLoopError(served.error().text), "the loop ends with a framing error", served.error().text);
  checkOutput(out.text);
  return 0;
}
