#pragma once

// The C interface of halvorn_rawdec, the RAW decoder library loaded at run
// time. Paths are UTF-8 bytes with their length and no terminator; every
// status is 0 on success and negative on failure, with the reason kept for
// the calling thread in rd_last_error. Records are the fixed byte layouts of
// raw/records.h.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define RD_EXPORT __declspec(dllexport)
#else
#define RD_EXPORT __attribute__((visibility("default")))
#endif

// What rd_abi answers; the caller refuses any other.
#define RD_ABI_VERSION 1

// Status codes besides 0. Any other negative code is a decoding failure
// (missing file, unknown format, damaged data) whose message says which.
#define RD_PANIC (-2)        // an internal fault was caught
#define RD_BAD_CALL (-3)     // null record, unknown handle, bad path
#define RD_UNSUPPORTED (-4)  // an image structure the caller cannot use
#define RD_FAILED (-5)       // the file could not be decoded

// A developed picture: width * height pixels of 16-bit R, G, B (count
// samples). Freed with rd_free16.
typedef struct rd_image16 {
  uint16_t* samples;
  uint64_t count;
  uint32_t width;
  uint32_t height;
} rd_image16;

// An embedded preview: width * height pixels of 8-bit R, G, B (length
// bytes). Freed with rd_free8.
typedef struct rd_image8 {
  uint8_t* bytes;
  uint64_t length;
  uint32_t width;
  uint32_t height;
} rd_image8;

RD_EXPORT int32_t rd_abi(void);
RD_EXPORT uint64_t rd_meta_size(void);
RD_EXPORT uint64_t rd_info_size(void);
// Copies the calling thread's last failure message (UTF-8, not terminated)
// into buffer; answers the number of bytes written.
RD_EXPORT uint64_t rd_last_error(uint8_t* buffer, uint64_t capacity);

// Fills the 64-byte meta record without unpacking the sensor data.
RD_EXPORT int32_t rd_probe(const uint8_t* path, uint64_t path_len, uint8_t* meta);
// EXIF orientation 1..8 of the file.
RD_EXPORT int32_t rd_orientation(const uint8_t* path, uint64_t path_len, uint32_t* orientation);
// Fills the 316-byte layout record (preset by the caller) from the header.
RD_EXPORT int32_t rd_layout(const uint8_t* path, uint64_t path_len, uint8_t* info);
// Opens and unpacks the file; the handle stays valid until rd_close.
RD_EXPORT int32_t rd_open(const uint8_t* path, uint64_t path_len, uint64_t* handle, uint8_t* info);
// The sensor samples (W * H), owned by the handle and writable: what is
// written there is what rd_scale and rd_develop see.
RD_EXPORT int32_t rd_mosaic(uint64_t handle, uint16_t** samples, uint64_t* count);
// One float per photosite, (value - black) / (white - black) of its cell, from
// the current samples; owned by the handle.
RD_EXPORT int32_t rd_scale(uint64_t handle, float** values, uint64_t* count);
// The decoder's own development of the current samples: 16 bits, sRGB
// curve, camera white balance, no brightening, not rotated.
RD_EXPORT int32_t rd_develop(uint64_t handle, rd_image16* image);
// The largest embedded preview as 8-bit RGB and the file's orientation;
// bytes stay null when the file has none.
RD_EXPORT int32_t rd_preview(const uint8_t* path, uint64_t path_len, rd_image8* image,
                             uint32_t* orientation);
// Brings every channel of `pixels` RGB triples into [0, 1] in place.
RD_EXPORT void rd_clip_srgb(float* rgb, uint64_t pixels);
RD_EXPORT void rd_close(uint64_t handle);
RD_EXPORT void rd_free16(rd_image16* image);
RD_EXPORT void rd_free8(rd_image8* image);

#ifdef __cplusplus
}
#endif
