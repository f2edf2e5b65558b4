/*
 * Tests BufferedFileWriter and write_whole_file against real files. Pieces of many sizes must
 * arrive in order, a longer earlier file must be replaced rather than partly overwritten, and
 * errors must be the system's strerror text. A full device must fail only on flush, and close must
 * flush and refuse later writes.
 */
#include "formats/encode/buffered_file_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "formats/encode/encode_test_support.h"

namespace halvorn::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // The value wraps modulo 256, so a sequence is reproducible from its size and seed alone.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

TEST(BufferedFileWriter, MixedWritesArriveInOrderAndReplaceTheOldFile) {
  const auto path = encode_testing::scratch_path("buffered.bin");
  // If the file were overwritten in place, the trailing 0xee bytes would survive past the shorter
  // new content and the comparison would fail.
  encode_testing::write_file(path, Bytes(100000, 0xee));  // longer than what follows
  Bytes want;
  {
    auto w = BufferedFileWriter::create(path);
    ASSERT_TRUE(w.has_value()) << w.error();
    // Small pieces that fill the buffer unevenly, one larger than the buffer,
    // one exactly its size, and an empty one.
    for (std::size_t n : {std::size_t{1}, std::size_t{8191}, std::size_t{5000}, std::size_t{20000},
                          std::size_t{0}, std::size_t{8192}, std::size_t{3}}) {
      // The seed is the piece's size, so neighbouring pieces differ and any reordering shows.
      const Bytes piece = pattern(n, static_cast<std::uint8_t>(n));
      want.insert(want.end(), piece.begin(), piece.end());
      ASSERT_TRUE(w->write(piece).has_value());
    }
    // The write after this flush tests that the destructor still writes what is left in the
    // buffer.
    ASSERT_TRUE(w->flush().has_value());
    // Left in the buffer: the destructor writes it.
    const Bytes last = pattern(10, 1);
    want.insert(want.end(), last.begin(), last.end());
    ASSERT_TRUE(w->write(last).has_value());
  }
  EXPECT_EQ(encode_testing::read_file(path), want);
}

TEST(BufferedFileWriter, ErrorsAreTheSystemText) {
  const auto missing = encode_testing::scratch_path("no-such-folder") / "out.png";
  auto w = BufferedFileWriter::create(missing);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), std::strerror(ENOENT));

  auto whole = write_whole_file(missing, Bytes{1, 2, 3});
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error(), std::strerror(ENOENT));

  // A folder in place of the file.
  auto folder = BufferedFileWriter::create(encode_testing::scratch_path(""));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), std::strerror(EISDIR));
}

TEST(BufferedFileWriter, FullDeviceIsReportedOnFlush) {
  // Every write to /dev/full fails with ENOSPC, while opening it succeeds.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto w = BufferedFileWriter::create("/dev/full");
  ASSERT_TRUE(w.has_value());
  // Ten bytes stay in the buffer, so the failure surfaces only at flush.
  ASSERT_TRUE(w->write(Bytes(10, 1)).has_value());  // still buffered
  auto r = w->flush();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::strerror(ENOSPC));
  EXPECT_FALSE(write_whole_file("/dev/full", Bytes(10, 1)).has_value());
}

TEST(BufferedFileWriter, CloseFlushesAndEndsWriting) {
  const auto path = encode_testing::scratch_path("closed.bin");
  auto w = BufferedFileWriter::create(path);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->write(Bytes{4, 5, 6}).has_value());
  ASSERT_TRUE(w->close().has_value());
  EXPECT_EQ(encode_testing::read_file(path), (Bytes{4, 5, 6}));
  // A second close succeeds, but any write after a close, small or large, fails and leaves the
  // file unchanged.
  EXPECT_TRUE(w->close().has_value());
  EXPECT_FALSE(w->write(Bytes{7}).has_value());
  EXPECT_FALSE(w->write(Bytes(9000, 1)).has_value());
  EXPECT_EQ(encode_testing::read_file(path), (Bytes{4, 5, 6}));
}

TEST(WriteWholeFile, ReplacesAnExistingFile) {
  const auto path = encode_testing::scratch_path("whole.bin");
  // The longer earlier content must not show through the three new bytes.
  encode_testing::write_file(path, Bytes(5000, 9));
  ASSERT_TRUE(write_whole_file(path, Bytes{1, 2, 3}).has_value());
  EXPECT_EQ(encode_testing::read_file(path), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace halvorn::formats
