// Writes whole lines to fd 2 in one writev(2) so concurrent lines do not interleave and the
// Python side (which may have replaced sys.stderr) never buffers or reorders them.
#include "common/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace zir {

void log_line(std::string_view line) noexcept {
  // The line and its newline go out in one writev(2), without a buffer to allocate: a line can
  // be printed after a change that must not fail, also when memory is exhausted.
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  iovec* part = parts;
  int left = 2;
  while (left > 0) {
    const ssize_t n = ::writev(2, part, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // stderr closed: diagnostics are best effort
    }
    auto done = static_cast<size_t>(n);
    while (left > 0 && done >= part->iov_len) {
      done -= part->iov_len;
      ++part;
      --left;
    }
    if (left > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + done;
      part->iov_len -= done;
    }
  }
}

}  // namespace zir
