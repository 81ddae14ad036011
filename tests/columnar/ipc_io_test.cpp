/*
 * Drives the in-memory output stream and the buffer-backed reader on their own, without any IPC
 * framing. The stream is written piece by piece and its finished buffer compared with a string
 * built alongside. The reader tests compare addresses as well as contents, because a copied slice
 * would have the right bytes at a different address.
 */
#include <gtest/gtest.h>

#include <string>

#include "columnar/io.h"
#include "test_util.h"

namespace rivul::columnar {
namespace {

TEST(BufferOutputStream, GrowsAndFinishesIntoOneBuffer) {
  testing::CountingPool pool;
  ASSERT_OK_AND_ASSIGN(auto out, io::BufferOutputStream::Create(16, &pool));
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    const std::string piece = "piece " + std::to_string(i) + ";";
    ASSERT_OK(out->Write(piece.data(), int64_t(piece.size())));
    expected += piece;
  }
  // A null pointer is accepted with a zero length and must leave the position where it was.
  ASSERT_OK(out->Write(nullptr, 0));
  EXPECT_EQ(*out->Tell(), int64_t(expected.size()));
  // Geometric growth: a handful of reallocations for ~10 KB from 16 bytes.
  EXPECT_LE(pool.calls(), 12);
  ASSERT_OK_AND_ASSIGN(auto buffer, out->Finish());
  EXPECT_EQ(buffer->view(), expected);
  EXPECT_TRUE(out->closed());
  // Finish has handed the buffer over and closed the stream, so even a valid one-byte write fails
  // from here on.
  EXPECT_TRUE(out->Write("x", 1).IsIOError());
  EXPECT_TRUE(out->Finish().status().IsInvalid());
  EXPECT_TRUE(out->Write("x", -1).IsIOError());
  EXPECT_TRUE(io::BufferOutputStream::Create(-1).status().IsInvalid());
}

TEST(BufferOutputStream, EmptyStreamFinishesEmpty) {
  ASSERT_OK_AND_ASSIGN(auto out, io::BufferOutputStream::Create(0));
  ASSERT_OK_AND_ASSIGN(auto buffer, out->Finish());
  EXPECT_EQ(buffer->size(), 0);
}

TEST(BufferReader, ReadsSlicesOfItsBufferInPlace) {
  auto data = Buffer::FromString("0123456789");
  io::BufferReader reader(data);
  EXPECT_TRUE(reader.supports_zero_copy());
  ASSERT_OK_AND_ASSIGN(auto first, reader.Read(4));
  EXPECT_EQ(first->view(), "0123");
  EXPECT_EQ(first->data(), data->data());
  EXPECT_EQ(first->parent(), data);
  char copy[3];
  ASSERT_OK_AND_ASSIGN(auto n, reader.Read(3, copy));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::string(copy, 3), "456");
  // Reads stop at the end: fewer bytes, then none.
  ASSERT_OK_AND_ASSIGN(auto rest, reader.Read(100));
  EXPECT_EQ(rest->view(), "789");
  ASSERT_OK_AND_ASSIGN(auto none, reader.Read(5));
  EXPECT_EQ(none->size(), 0);
  EXPECT_EQ(*reader.Tell(), 10);

  // ReadAt takes a position and a length, so (2, 3) gives "234", and the cursor stays at 10.
  ASSERT_OK_AND_ASSIGN(auto at, reader.ReadAt(2, 3));
  EXPECT_EQ(at->view(), "234");
  EXPECT_EQ(*reader.Tell(), 10);
  EXPECT_TRUE(reader.ReadAt(11, 1).status().IsIOError());
  EXPECT_TRUE(reader.Read(-1).status().IsInvalid());
  ASSERT_OK(reader.Seek(8));
  ASSERT_OK_AND_ASSIGN(auto tail, reader.Read(8));
  EXPECT_EQ(tail->view(), "89");
  EXPECT_TRUE(reader.Seek(11).IsIOError());
  EXPECT_EQ(*reader.GetSize(), 10);

  ASSERT_OK(reader.Close());
  EXPECT_TRUE(reader.Read(1).status().IsInvalid());
}

TEST(BufferReader, WrapsBytesItDoesNotOwn) {
  const std::string bytes = "abc";
  io::BufferReader reader(bytes);
  ASSERT_OK_AND_ASSIGN(auto b, reader.Read(3));
  // The reader borrows the string's memory, so `bytes` has to outlive both the reader and `b`.
  EXPECT_EQ(b->data(), reinterpret_cast<const uint8_t*>(bytes.data()));
}

}  // namespace
}  // namespace rivul::columnar
