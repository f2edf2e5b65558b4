#include "platform/process.h"

namespace halvorn::platform {

// Shared by both systems' halves: only the end of a long report is kept.
void PipedChild::keep_error_bytes(const char* data, std::size_t n) {
  error_tail_.append(data, n);
  if (error_tail_.size() > kErrorTailBytes) {
    error_tail_.erase(0, error_tail_.size() - kErrorTailBytes);
  }
}

}  // namespace halvorn::platform
