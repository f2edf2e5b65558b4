#pragma once

// The stacker's side of the RAW helper processes: finds halvorn-rawproc
// beside the stacker, keeps a pool of running helpers, sends one request per
// file and turns a helper that dies, breaks its answer or stops answering
// into an error for that one file. Without the helper program the same entry
// points decode inside this process.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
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
  // limit for each request, from the moment its answer is awaited to the
  // last byte of it (a request sent ahead is not awaited until its file is
  // asked for).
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
  // `next`, when given, is the file this caller asks for right after `path`:
  // it is sent to a second helper at once, which decodes it while this
  // answer is read (without a helper it is opened ahead in this process).
  // One file is asked ahead at a time; a newer `next` replaces an older one,
  // whose helper is ended unread.
  [[nodiscard]] std::expected<core::Frame, RawError> decode_raw_file(
      const std::filesystem::path& path,
      const std::optional<std::filesystem::path>& next = std::nullopt);
  // Lets go of a file asked ahead that was never asked for: its helper is
  // ended, answer unread, and reaped.
  void drop_ahead();

  // Process ids of the idle helpers, the next one to be taken last.
  std::vector<int> idle_helper_ids() const;
  // The process id of the helper decoding a file asked ahead, if any.
  std::optional<int> ahead_helper_id() const;

 private:
  class Lease;
  struct Asked;
  [[nodiscard]] std::expected<platform::PipedChild, RawError> take_helper();
  void give_back(platform::PipedChild child);
  // A helper from the pool with the request sent.
  [[nodiscard]] std::expected<Lease, RawError> ask(std::span<const std::string> items);
  // Reads the answer to what `helper` was asked, up to the payload of a
  // success answer, which `read_payload` finishes with; a failure frame ends
  // here.
  template <class Answer, class ReadPayload>
  [[nodiscard]] std::expected<Answer, RawError> answer(Lease& helper, ReadPayload read_payload);

  [[nodiscard]] std::expected<core::FrameInfo, RawError> probe_with_helper(
      const std::filesystem::path& path);
  [[nodiscard]] std::expected<core::Frame, RawError> decode_with_helper(
      const std::filesystem::path& path, const std::optional<std::filesystem::path>& next);
  // The helper asked ahead for `path`, when there is one.
  [[nodiscard]] std::optional<Lease> take_asked(const std::filesystem::path& path);
  void ask_ahead(const std::filesystem::path& path);

  std::optional<std::filesystem::path> helper_;
  std::chrono::milliseconds time_limit_;
  mutable std::mutex pool_lock_;
  std::vector<platform::PipedChild> idle_;  // the last returned is taken first
  mutable std::mutex ahead_lock_;
  std::unique_ptr<Asked> ahead_;  // a decode sent ahead, its answer unread
};

}  // namespace halvorn::raw::proc
