/*
 * Checks both SHA-256 functions against the same known digests, including empty input and a
 * million-byte input larger than the 64 KiB read buffer, so the file version crosses several
 * reads. Also checks the text forms of uuid4 and uuid4_hex.
 */
#include "worker/core/hashing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/uuid.h"

namespace qv {
namespace {

TEST(HashingTest, Sha256KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  TemporaryDirectory dir;
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    // The temporary stream is closed at the end of this statement, before the file is hashed.
    std::ofstream(dir.path() / "f", std::ios::binary) << c.input;
    EXPECT_EQ(sha256_file_hex(dir.path() / "f"), c.hex);
  }
  EXPECT_THROW(sha256_file_hex(dir.path() / "missing"), OSError);
  EXPECT_THROW(sha256_file_hex(dir.path()), OSError);
}

TEST(UuidTest, RandomVersionFour) {
  // The version digit must be 4 and the variant digit one of 8, 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = uuid4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // All 200 identifiers must be distinct.
  EXPECT_EQ(seen.size(), 200u);
  std::string hex = uuid4_hex();
  EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << hex;
}

}  // namespace
}  // namespace qv
