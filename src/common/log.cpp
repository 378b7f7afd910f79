// Writes whole lines to fd 2 in one write(2) so concurrent lines do not interleave and the
// Python side (which may have replaced sys.stderr) never buffers or reorders them.
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace zir {

void log_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // stderr closed: diagnostics are best effort
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace zir
