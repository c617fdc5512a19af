/*
 * Checks signature parsing, key lists, verification, Base64 and background hashing, mostly against
 * output of the real minisign program. The fixture makes two key pairs and one data file, and
 * trusts only the first key. Each test signs that file, parses the signature text, and passes it
 * to Verify with a digest computed here, so Verify sees a digest and not the file. Refusals are
 * compared with the whole error text, so rewording an error breaks these tests.
 */
#include "minisign/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checksum/checksum.h"
#include "minisign/testutil/testutil.h"
#include "testutil/basics.h"

namespace orv::minisign {
namespace {

using orv::testutil::ReadFile;
using orv::testutil::TempDir;
using orv::testutil::WriteFile;

// One-shot digest of a string, in the form Verify takes. It also serves as the reference for the
// background hasher.
std::vector<std::uint8_t> blake(const std::string& bytes) {
  auto h = checksum::NewBLAKE2b512();
  (void)h->Write(bytes.data(), bytes.size());
  return h->Sum();
}

class MinisignTest : public ::testing::Test {
 protected:
  // Only key_ goes into keys_. Signatures by other_ are therefore well formed but come from a key
  // the list does not know.
  void SetUp() override {
    key_ = testutil::MakeKey(dir_.Path(), "release");
    other_ = testutil::MakeKey(dir_.Path(), "other");
    ASSERT_TRUE(key_.ok && other_.ok);
    WriteFile(dir_ / "prog", bytes_);
    auto [k, err] = ParseKeys(key_.pub + "\n");
    ASSERT_FALSE(err) << err.text();
    keys_ = k;
  }
  // Each call overwrites the same prog.minisig, so callers keep the returned text and not the
  // path. EXPECT is used because ASSERT macros need a function that returns void.
  std::string sign(const std::string& keyFile, const std::string& comment) {
    EXPECT_TRUE(testutil::Sign(keyFile, dir_ / "prog", comment, dir_ / "prog.minisig"));
    return ReadFile(dir_ / "prog.minisig");
  }

  TempDir dir_;
  testutil::KeyPair key_, other_;
  Keys keys_;
  std::string bytes_ = std::string(300000, 'x') + "the end";
};

TEST_F(MinisignTest, AcceptsWhatMinisignSigns) {
  auto [sig, err] = ParseSignature(sign(key_.keyFile, "orv-release orv-a 1.2.3"));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(sig.trustedComment, "orv-release orv-a 1.2.3");
  EXPECT_FALSE(Verify(keys_, sig, blake(bytes_), ReleaseComment("orv-a", "1.2.3")));
  // The key id reads as minisign prints it in the .pub file's comment, which leaves out leading
  // zeros (one key in sixteen starts with one).
  std::string id = KeyIDText(sig.id);
  // The id text has a fixed width of 16 digits, so it must be trimmed before it is compared with
  // what minisign prints.
  ASSERT_EQ(id.size(), 16u);
  // The bound size() - 1 keeps one digit: for sixteen zeros the search gives npos, 15 characters
  // go and "0" remains.
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_THAT(ReadFile(key_.pubFile), ::testing::HasSubstr("public key " + id + "\n"));
  // The .pub file itself is a key, and a list may hold several with comments.
  auto [one, perr] = ParsePublicKey(ReadFile(key_.pubFile));
  ASSERT_FALSE(perr) << perr.text();
  EXPECT_EQ(one.id, sig.id);
  // other_ comes first, so the matching key is the second one in the list. The comment, the blank
  // line, the spaces and the "\r\n" must not count as keys or spoil one.
  auto [both, lerr] = ParseKeys("# release keys\n\n" + ReadFile(other_.pubFile) + "  " + key_.pub + "  \r\n");
  ASSERT_FALSE(lerr) << lerr.text();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_FALSE(Verify(both, sig, blake(bytes_), "orv-release orv-a 1.2.3"));
}

TEST_F(MinisignTest, RefusesWithTheReason) {
  const std::string good = sign(key_.keyFile, "orv-release orv-a 1.2.3");
  // Only the parsed form is kept; it stands in for the case below whose signature text is empty.
  auto otherKey = ParseSignature(sign(other_.keyFile, "orv-release orv-a 1.2.3")).first;
  const std::string forOther = sign(key_.keyFile, "orv-release orv-a 1.2.2");
  const std::string plain = sign(key_.keyFile, "timestamp:1 file:prog");
  std::string tampered = good;
  // The replacement has the same length and leaves the signatures alone, so the file still parses
  // and only verification can notice the edit.
  tampered.replace(tampered.find("1.2.3"), 5, "1.2.4");

  struct Case {
    std::string name, sig;
    std::vector<std::uint8_t> digest;
    std::string want;
  };
  const auto digest = blake(bytes_);
  // The first three cases fail on the key or the cryptography. The last two are validly signed but
  // carry a comment other than the expected one, and the error quotes what was signed.
  Case cases[] = {
      {"another key", "", digest, "signed by unknown key " + KeyIDText(otherKey.id)},
      {"changed file", good, blake(bytes_ + "!"), "bad signature"},
      {"comment edited", tampered, digest, "bad signature"},
      {"other version", forOther, digest, "signature is for orv-a 1.2.2"},
      {"not a release comment", plain, digest, "signature is for \"timestamp:1 file:prog\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from the unknown key's signature; a case with its own text replaces it.
    Signature sig = otherKey;
    if (!c.sig.empty()) {
      auto [s, err] = ParseSignature(c.sig);
      ASSERT_FALSE(err) << err.text();
      sig = s;
    }
    auto err = Verify(keys_, sig, c.digest, "orv-release orv-a 1.2.3");
    EXPECT_EQ(err.text(), c.want);
  }
}

TEST_F(MinisignTest, MalformedSignatureFiles) {
  const std::string good = sign(key_.keyFile, "orv-release orv-a 1.2.3");
  // Line n counted from 0, without its newline: the loop steps past n newlines. The cases below
  // use it to rebuild the file with one line swapped.
  auto line = [&](int n) {
    std::size_t p = 0;
    for (int i = 0; i < n; i++) p = good.find('\n', p) + 1;
    return good.substr(p, good.find('\n', p) - p);
  };
  // minisign's legacy form signs the file itself, which is not what the digest covers.
  std::string legacyLine = Base64Decode(line(1)).first;
  // The second byte is part of the algorithm mark: "ED" is the pre-hashed form, "Ed" the legacy
  // one. The size stays right, so only the mark is refused.
  legacyLine[1] = 'd';
  struct Case {
    // Each text breaks one thing. In "cut in the last line" the 88 characters of the last line
    // lose 19 plus the newline, leaving 69, which is not a multiple of 4. "!!!!" replaces four
    // characters by four, so the length check passes and the character check has to catch it.
    std::string name, text, want;
  } cases[] = {
      {"empty", "", "fewer than four lines"},
      {"truncated", good.substr(0, good.size() / 2), "fewer than four lines"},
      {"cut in the last line", good.substr(0, good.size() - 20), "bad base64 length"},
      {"a fifth line", good + "more\n", "more than four lines"},
      {"no comment line", "x\n" + line(1) + "\n" + line(2) + "\n" + line(3) + "\n", "no untrusted comment line"},
      {"trusted comment line missing", line(0) + "\n" + line(1) + "\nnope\n" + line(3) + "\n", "no trusted comment line"},
      {"bad base64", line(0) + "\n" + "!!!!" + line(1).substr(4) + "\n" + line(2) + "\n" + line(3) + "\n",
       "bad base64 character"},
      {"key in place of a signature", line(0) + "\n" + key_.pub + "\n" + line(2) + "\n" + line(3) + "\n",
       "signature line of the wrong size"},
      {"legacy", line(0) + "\n" + Base64Encode(legacyLine) + "\n" + line(2) + "\n" + line(3) + "\n",
       "not pre-hashed (sign with a minisign that pre-hashes)"},
      {"too large", line(0) + std::string(kMaxSignatureFile, 'x') + "\n" + line(1) + "\n" + line(2) + "\n" + line(3),
       "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sig, err] = ParseSignature(c.text);
    EXPECT_EQ(err.text(), "malformed signature: " + c.want);
  }
}

TEST_F(MinisignTest, KeyFiles) {
  WriteFile(dir_ / "good", "# ours\n" + key_.pub + "\n" + other_.pub + "\n");
  auto [keys, err] = LoadKeys(dir_ / "good");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(keys->size(), 2u);

  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"bad line", key_.pub + "\n# fine\nRWQnotakey\n", "line 3: not a public key: bad base64 length"},
      {"signature line", "RUSq839Qb6vbo3nhVwWFk+3ZepQb4FrPrpl0n/3tRBFR/v3q3nhqh67gbYCe1Y9obQQ3zEGLgHnU5QISsELGuRdtvo2FaZJoNAQ=\n",
       "line 1: not a public key: 74 bytes instead of 42"},
      {"only comments", "# nothing yet\n\n", "no key in it"},
      {"too large", std::string(kMaxKeysFile + 1, '#'), "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / "keys", c.text);
    auto [none, lerr] = LoadKeys(dir_ / "keys");
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(lerr.text(), "release keys " + (dir_ / "keys") + ": " + c.want);
  }
  // Only the start is compared, since the rest of the text comes from the system.
  auto [missing, merr] = LoadKeys(dir_ / "missing");
  EXPECT_THAT(merr.text(), ::testing::StartsWith("release keys " + (dir_ / "missing") + ": error opening"));
}

TEST(Base64Test, StrictRoundTrip) {
  // Lengths 0 to 6 go through each padding form twice. The last string needs its explicit length,
  // as it begins with a NUL byte.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto [back, err] = Base64Decode(Base64Encode(s));
    EXPECT_FALSE(err);
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  // These cover wrong lengths, data after padding, too few characters, padding in the middle and a
  // space. "Zh==" decodes like "Zg==" but has a leftover bit set, so accepting it would give one
  // value two spellings.
  for (const char* bad : {"Zm9", "Zm9v=", "Zg=x", "Z===", "Zh==", "Zm8=Zm8=", "Zm 9"}) {
    EXPECT_TRUE(Base64Decode(bad).second) << bad;
  }
}

TEST(BackgroundHashTest, SameDigestAsInline) {
  std::string data(3 << 20, '\0');
  // Varied bytes, so that a lost or swapped piece changes the digest; with one repeated byte a
  // swap would go unnoticed.
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 2654435761u >> 13);
  auto direct = checksum::NewBLAKE2b512();
  (void)direct->Write(data.data(), data.size());
  auto bg = checksum::NewBackground(checksum::NewBLAKE2b512());
  EXPECT_EQ(bg->Kind(), "blake2b512");
  // Pieces of every size, up to more than a block at once.
  std::size_t at = 0;
  // Sizes run 1, 4, 13, 40 and so on up to 265720; the next, 797161, wraps to 397161. The last
  // piece is cut to what is left.
  for (std::size_t n = 1; at < data.size(); n = n * 3 + 1) {
    std::size_t k = std::min(n % 400000, data.size() - at);
    (void)bg->Write(data.data() + at, k);
    at += k;
  }
  EXPECT_EQ(bg->Sum(), direct->Sum());
  // Asked again on purpose: Sum must not use up or alter the state of either hasher.
  EXPECT_EQ(bg->Sum(), direct->Sum());
  bg->Reset();
  (void)bg->Write("abc", 3);
  EXPECT_EQ(bg->Sum(), blake("abc"));
  // A fixed value for "abc", since comparing two hashers with each other would miss an error they
  // share.
  EXPECT_EQ(checksum::Hex(blake("abc")).substr(0, 16), "ba80a53f981c4d0d");
}

}  // namespace
}  // namespace orv::minisign
