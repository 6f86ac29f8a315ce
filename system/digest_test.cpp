/*
 * Checks sha256_hex against known digests, including empty input and input with an embedded zero
 * byte, and checks same_secret on equal, case-differing, shorter and empty inputs.
 */
#include "system/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvane_system::digest {
namespace {

TEST(Digest, Sha256) {
  const struct {
    std::string bytes;
    std::string_view hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  // The case with the zero byte is built with an explicit length of three, since a plain literal
  // would stop at the zero.
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.bytes), c.hex) << c.bytes;
}

TEST(Digest, SameSecret) {
  const struct {
    std::string_view given;
    std::string_view expected;
    bool same;
  } cases[] = {
      {"", "", true},
      {"s3cret", "s3cret", true},
      {"s3cret", "s3creT", false},
      {"s3cre", "s3cret", false},
      {"s3cret", "", false},
  };
  // The shorter and empty cases return false on the length check before any byte is compared.
  for (const auto& c : cases) EXPECT_EQ(same_secret(c.given, c.expected), c.same) << c.given;
}

}  // namespace
}  // namespace norvane_system::digest
