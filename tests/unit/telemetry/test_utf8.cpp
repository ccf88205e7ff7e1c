#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "telemetry/utf8.hpp"

namespace {

std::string hex(std::string_view bytes) {
  std::string out;
  char buf[8];
  for (const char c : bytes) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

std::string code_points(const std::u32string &s) {
  std::string out;
  char buf[16];
  for (const char32_t c : s) {
    std::snprintf(buf, sizeof buf, "U+%04X ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

struct DecodeCase {
  const char *what;
  std::string_view bytes;
  std::u32string expected; // what Python's bytes.decode("utf-8", "ignore") gives
};

const DecodeCase DECODE_CASES[] = {
    {"ASCII", "GeForce RTX", U"GeForce RTX"},
    {"two-byte sequence", "Caf\xc3\xa9", U"Caf\u00e9"},
    {"three- and four-byte sequences", "\xe2\x82\xac \xf0\x9f\x98\x80", U"\u20ac \U0001F600"},
    {"highest code point", "\xf4\x8f\xbf\xbf", U"\U0010FFFF"},
    {"stray continuation byte",
     "a\x80"
     "b",
     U"ab"},
    {"only continuation bytes", "\xbf\xbf", U""},
    {"truncated at the end", "a\xe2\x82", U"a"},
    {"truncated before ASCII keeps the ASCII", "\xe2\x82z", U"z"},
    {"truncated four-byte sequence", "\xf0\x9f\x98", U""},
    {"lone lead byte", "\xc2", U""},
    {"broken by an ASCII byte", "\xe2(\xa1", U"("},
    {"overlong two-byte", "\xc0\xaf", U""},
    {"overlong three-byte", "\xe0\x80\xaf", U""},
    {"overlong four-byte", "\xf0\x82\x82\xac", U""},
    {"surrogate", "\xed\xa0\x80x", U"x"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", U""},
    {"lead byte F5", "\xf5\x80\x80\x80", U""},
    {"complete sequence then extra continuation", "\xe1\x80\x80\x80", U"\u1000"},
    {"invalid bytes inside a name", "Tesla\xff V100\xc3", U"Tesla V100"},
};

TEST(DecodeUtf8Lossy, DropsInvalidSequencesLikePythonsIgnore) {
  for (const DecodeCase &c : DECODE_CASES) {
    EXPECT_EQ(code_points(ostrel::decode_utf8_lossy(c.bytes)), code_points(c.expected))
        << c.what << ": " << hex(c.bytes);
  }
}

} // namespace
