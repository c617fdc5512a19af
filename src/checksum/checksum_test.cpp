/*
 * Checks the published digests of "abc" through the streaming interface, the one-shot functions
 * and the factories.
 */
#include "checksum/checksum.h"

#include <gtest/gtest.h>

namespace orv::checksum {
namespace {

TEST(ChecksumTest, KnownDigestsOfEachKind) {
  struct Case {
    std::unique_ptr<Hash> h;
    std::string kind, abc;
  };
  Case cases[] = {
      {NewMD5(), "md5", "900150983cd24fb0d6963f7d28e17f72"},
      {NewSHA1(), "sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {NewSHA256(), "sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  // By reference, since the unique_ptr in each row can't be copied.
  for (auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.h->Kind(), c.kind);
    // Written in pieces, read twice: Sum does not end the stream.
    c.h->Write("a", 1);
    c.h->Write("bc", 2);
    EXPECT_EQ(Hex(c.h->Sum()), c.abc);
    EXPECT_EQ(Hex(c.h->Sum()), c.abc);
    c.h->Write("x", 1);
    // The stream now holds "abcx", so a Sum that kept returning an earlier result would be caught
    // here.
    EXPECT_NE(Hex(c.h->Sum()), c.abc);
    // Reset starts over.
    c.h->Reset();
    c.h->Write("abc", 3);
    EXPECT_EQ(Hex(c.h->Sum()), c.abc);
  }
  EXPECT_EQ(MD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(SHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(ChecksumTest, FactoriesByOptionValue) {
  auto [md5, err1] = NewHashFactory("md5");
  ASSERT_FALSE(err1);
  EXPECT_EQ(md5->NewHash()->Kind(), "md5");
  auto [sha, err2] = NewHashFactory("sha256");
  ASSERT_FALSE(err2);
  auto h = sha->NewHash();
  h->Write("abc", 3);
  // Kind is only a label; the digest proves that the factory makes the algorithm it names.
  EXPECT_EQ(Hex(h->Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // SHA-1 has no factory, so the result is a null pointer and an error that quotes the name.
  auto [none, err3] = NewHashFactory("sha1");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err3.text(), "unknown hash \"sha1\"");
}

}  // namespace
}  // namespace orv::checksum
