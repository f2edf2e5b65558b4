#pragma once

// The stacker's side of the RAW helper processes: finds halvorn-rawproc
// beside the stacker, keeps a pool of running helpers, sends one request per
// file and turns a helper that dies, breaks its answer or stops answering
// into an error for that one file. Without the helper program the same entry
// points decode inside this process.

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/frame/frame.h"
#include "core/frame/frame_info.h"
#include "platform/process.h"
#include "raw/records.h"

namespace halvorn::raw::proc {

class RawHelperClient {
 public:
  // Far above any real decode: only a helper caught in an endless loop
  // reaches it, and it must not hold the night up for longer than this.
  static constexpr std::chrono::milliseconds kDefaultTimeLimit = std::chrono::minutes(10);

  // The process-wide client, made by the first caller: the helper is looked
  // for once, beside our own executable. Never destroyed, so idle helpers
  // see their input close when the process exits and end on their own.
  static RawHelperClient& instance();

  // The helper program beside our own executable, when it is a file
  // (links followed).
  static std::optional<std::filesystem::path> find_helper();

  // A client with a given helper (none: decode in this process) and a time
  // limit for each request, from sending it to the last byte of the answer.
  explicit RawHelperClient(std::optional<std::filesystem::path> helper,
                           std::chrono::milliseconds time_limit = kDefaultTimeLimit);
  // Idle helpers are told to end and are waited for.
  ~RawHelperClient();
  RawHelperClient(const RawHelperClient&) = delete;
  RawHelperClient& operator=(const RawHelperClient&) = delete;

  bool helper_available() const { return helper_.has_value(); }
  const std::optional<std::filesystem::path>& helper_path() const { return helper_; }

  // Safe to call from several threads at once: each call takes its own
  // helper. An internal fault inside becomes Raw "raw decoder panicked".
  [[nodiscard]] std::expected<core::FrameInfo, RawError> probe_raw_file(
      const std::filesystem::path& path);
  [[nodiscard]] std::expected<core::Frame, RawError> decode_raw_file(
      const std::filesystem::path& path);

  // Process ids of the idle helpers, the next one to be taken last.
  std::vector<int> idle_helper_ids() const;

 private:
  class Lease;
  [[nodiscard]] std::expected<platform::PipedChild, RawError> take_helper();
  void give_back(platform::PipedChild child);
  template <class Answer, class ReadPayload>
  [[nodiscard]] std::expected<Answer, RawError> exchange(std::span<const std::string> items,
                                                         ReadPayload read_payload);

  [[nodiscard]] std::expected<core::FrameInfo, RawError> probe_with_helper(
      const std::filesystem::path& path);
  [[nodiscard]] std::expected<core::Frame, RawError> decode_with_helper(
      const std::filesystem::path& path);

  std::optional<std::filesystem::path> helper_;
  std::chrono::milliseconds time_limit_;
  mutable std::mutex pool_lock_;
  std::vector<platform::PipedChild> idle_;  // the last returned is taken first
};

}  // namespace halvorn::raw::proc
