/*
 * Loops write until every byte is out, retrying on EINTR and resuming after partial writes; any
 * other error becomes a failure that names the sink.
 */
#include "base/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tl {

Result<void> FdWriter::put(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + name_ + ": " + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tl
