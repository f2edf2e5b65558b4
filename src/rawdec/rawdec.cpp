// The exported C functions of halvorn_rawdec. Every export catches every
// exception: nothing may unwind into a caller that is not C++ or not built
// with the same runtime.

#include "rawdec/rawdec.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "raw/records.h"
#include "rawdec/clip_srgb.h"
#include "rawdec/session.h"

namespace halvorn::rawdec {
namespace {

// The last error of this thread, in storage with nothing to destroy: on
// Windows the destructors of thread-local objects may run after the
// thread's storage is gone.
constexpr std::size_t kErrorCapacity = 8192;
thread_local char g_last_error[kErrorCapacity];
thread_local std::size_t g_last_error_size = 0;

// The first `n` bytes of `text`, shortened so as not to end inside a UTF-8
// sequence when `n` cuts it.
std::size_t utf8_prefix(std::string_view text, std::size_t n) {
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  return n;
}

int32_t fail(int32_t status, std::string_view message) noexcept {
  g_last_error_size = utf8_prefix(message, std::min(message.size(), kErrorCapacity));
  std::memcpy(g_last_error, message.data(), g_last_error_size);
  return status;
}

int32_t fail(const Failure& f) noexcept { return fail(f.status, f.message); }

template <class Body>
int32_t guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(RD_PANIC, e.what());
  } catch (...) {
    return fail(RD_PANIC, "unknown exception");
  }
}

// Open sessions by handle. Handles are checked here so that a stale or
// made-up one is refused instead of followed; the lock is held only for the
// look-up, never while decoding.
class Registry {
 public:
  uint64_t add(std::unique_ptr<Session> s) {
    std::lock_guard lock(mutex_);
    const uint64_t h = ++last_;
    open_.emplace(h, std::move(s));
    return h;
  }
  Session* find(uint64_t h) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(h);
    return it == open_.end() ? nullptr : it->second.get();
  }
  std::unique_ptr<Session> take(uint64_t h) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(h);
    if (it == open_.end()) return nullptr;
    auto s = std::move(it->second);
    open_.erase(it);
    return s;
  }

 private:
  std::mutex mutex_;
  uint64_t last_ = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Session>> open_;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: callers may outlive static teardown
  return *r;
}

// The path as LibRaw takes it, or a failure for a null or zero-holding one.
std::optional<Failure> path_text(const uint8_t* path, uint64_t len, std::string& out) {
  if (path == nullptr && len != 0) return Failure{RD_BAD_CALL, "null path"};
  out.assign(reinterpret_cast<const char*>(path), static_cast<std::size_t>(len));
  if (out.empty()) return Failure{RD_BAD_CALL, "empty path"};
  if (out.find('\0') != std::string::npos) return Failure{RD_BAD_CALL, "path holds a zero byte"};
  return std::nullopt;
}

// Opens `path` in a fresh session, reading its header.
std::optional<Failure> open_session(const uint8_t* path, uint64_t len,
                                    std::unique_ptr<Session>& session) {
  std::string p;
  if (auto f = path_text(path, len, p)) return f;
  session = std::make_unique<Session>();
  return session->open(p);
}

// Runs `body` on the session of `handle`, guarded; an unknown handle is a
// bad call.
template <class Body>
int32_t on_session(uint64_t handle, Body&& body) noexcept {
  return guarded([&] {
    Session* s = registry().find(handle);
    if (s == nullptr) return fail(RD_BAD_CALL, "unknown handle");
    if (std::optional<Failure> f = body(*s)) return fail(*f);
    return 0;
  });
}

}  // namespace
}  // namespace halvorn::rawdec

using namespace halvorn::rawdec;
namespace raw = halvorn::raw;

extern "C" {

RD_EXPORT int32_t rd_abi(void) { return RD_ABI_VERSION; }

RD_EXPORT uint64_t rd_meta_size(void) { return raw::kRawMetaSize; }

RD_EXPORT uint64_t rd_info_size(void) { return raw::kRawLayoutSize; }

RD_EXPORT uint64_t rd_last_error(uint8_t* buffer, uint64_t capacity) {
  if (buffer == nullptr) return 0;
  const std::string_view e(g_last_error, g_last_error_size);
  const std::size_t n = utf8_prefix(e, std::min<std::size_t>(e.size(), capacity));
  std::memcpy(buffer, e.data(), n);
  return n;
}

RD_EXPORT int32_t rd_probe(const uint8_t* path, uint64_t path_len, uint8_t* meta) {
  return guarded([&] {
    if (meta == nullptr) return fail(RD_BAD_CALL, "null meta record");
    std::unique_ptr<Session> s;
    if (auto f = open_session(path, path_len, s)) return fail(*f);
    s->meta().to_bytes(std::span<uint8_t, raw::kRawMetaSize>(meta, raw::kRawMetaSize));
    return 0;
  });
}

RD_EXPORT int32_t rd_orientation(const uint8_t* path, uint64_t path_len, uint32_t* orientation) {
  return guarded([&] {
    if (orientation == nullptr) return fail(RD_BAD_CALL, "null orientation");
    std::unique_ptr<Session> s;
    if (auto f = open_session(path, path_len, s)) return fail(*f);
    *orientation = s->orientation();
    return 0;
  });
}

RD_EXPORT int32_t rd_layout(const uint8_t* path, uint64_t path_len, uint8_t* info) {
  return guarded([&] {
    if (info == nullptr) return fail(RD_BAD_CALL, "null layout record");
    std::unique_ptr<Session> s;
    if (auto f = open_session(path, path_len, s)) return fail(*f);
    std::span<uint8_t, raw::kRawLayoutSize> bytes(info, raw::kRawLayoutSize);
    auto layout = raw::RawLayout::from_bytes(bytes);
    s->fill_layout(layout);
    layout.to_bytes(bytes);
    return 0;
  });
}

RD_EXPORT int32_t rd_open(const uint8_t* path, uint64_t path_len, uint64_t* handle, uint8_t* info) {
  return guarded([&] {
    if (handle == nullptr || info == nullptr) return fail(RD_BAD_CALL, "null handle or record");
    *handle = 0;
    std::unique_ptr<Session> s;
    if (auto f = open_session(path, path_len, s)) return fail(*f);
    if (auto f = s->unpack()) return fail(*f);
    std::span<uint8_t, raw::kRawLayoutSize> bytes(info, raw::kRawLayoutSize);
    auto layout = raw::RawLayout::from_bytes(bytes);
    s->fill_layout(layout);
    layout.to_bytes(bytes);
    *handle = registry().add(std::move(s));
    return 0;
  });
}

RD_EXPORT int32_t rd_mosaic(uint64_t handle, uint16_t** samples, uint64_t* count) {
  if (samples == nullptr || count == nullptr) return fail(RD_BAD_CALL, "null argument");
  return on_session(handle, [&](Session& s) { return s.mosaic(samples, count); });
}

RD_EXPORT int32_t rd_scale(uint64_t handle, float** values, uint64_t* count) {
  if (values == nullptr || count == nullptr) return fail(RD_BAD_CALL, "null argument");
  return on_session(handle, [&](Session& s) { return s.scale(values, count); });
}

RD_EXPORT int32_t rd_develop(uint64_t handle, rd_image16* image) {
  if (image == nullptr) return fail(RD_BAD_CALL, "null image record");
  *image = {};
  return on_session(handle, [&](Session& s) { return s.develop(*image); });
}

RD_EXPORT int32_t rd_preview(const uint8_t* path, uint64_t path_len, rd_image8* image,
                             uint32_t* orientation) {
  return guarded([&] {
    if (image == nullptr || orientation == nullptr) return fail(RD_BAD_CALL, "null argument");
    *image = {};
    std::unique_ptr<Session> s;
    if (auto f = open_session(path, path_len, s)) return fail(*f);
    *orientation = s->orientation();
    if (auto f = s->preview(*image)) return fail(*f);
    return 0;
  });
}

RD_EXPORT void rd_clip_srgb(float* rgb, uint64_t pixels) {
  try {
    clip_srgb_row(rgb, static_cast<std::size_t>(pixels));
  } catch (...) {
    // The kernel allocates nothing; there is nothing to report.
  }
}

RD_EXPORT void rd_close(uint64_t handle) {
  try {
    registry().take(handle).reset();
  } catch (...) {
  }
}

RD_EXPORT void rd_free16(rd_image16* image) {
  if (image != nullptr) free_developed(*image);
}

RD_EXPORT void rd_free8(rd_image8* image) {
  if (image == nullptr) return;
  std::free(image->bytes);
  *image = {};
}

}  // extern "C"
