/*
 * Checks base64 encoding and decoding against the standard vectors both ways, a round trip of
 * every byte value, and the exact ValueError text for malformed input.
 */
#include "firmware_api/core/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_api/core/errors.hpp"

namespace qfa = quarnel_firmware_api;

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(qfa::base64_encode(qfa::to_bytes(plain)), encoded);
    EXPECT_EQ(qfa::base64_decode(encoded), qfa::to_bytes(plain));
  }
  // Holds each value 0 to 255 once, so the round trip covers every byte.
  const qfa::Bytes all = [] {
    qfa::Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  EXPECT_EQ(qfa::base64_decode(qfa::base64_encode(all)), all);
}

TEST(Base64, MalformedTextIsRefused) {
  // Only a short final group ("Zg=", one pad missing) gives the padding message; padding mid-text,
  // three pads, a character outside the alphabet and an embedded space all give the invalid-data
  // message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg=", "Incorrect padding"},     {"Zg==Zg==", "Invalid base64 data"}, {"Z===", "Invalid base64 data"},
      {"Zm9*", "Invalid base64 data"}, {"Zm 9", "Invalid base64 data"},
  };
  for (const auto& [text, message] : cases) {
    try {
      qfa::base64_decode(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const qfa::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
}
