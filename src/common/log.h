// Progress and diagnostic lines. Everything the system prints goes to standard error, one line
// per call (the newline is added here); nothing is ever written to standard output.
#pragma once

#include <string_view>

namespace zir {

void log_line(std::string_view line) noexcept;

}  // namespace zir
