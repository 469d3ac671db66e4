// SPDX-License-Identifier: MIT
#include "group_decimal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tarn {
namespace {

// Checks the two decimal formatters, which write into a caller's buffer: group_decimal returns the
// shortest grouped text, group_decimal_field the full zero-padded field. Fixed cases give text,
// start position and field, and the last test builds its expectation from printf digits. Buffers
// are poisoned before a case so that writes past the terminator show.
struct DecimalCase {
  std::uint64_t value;
  const char* text;
  std::size_t position;  // where group_decimal's text starts
  const char* field;
};

// The text is right-aligned in 26 characters, twenty digits and six commas, so position is 26
// minus its length: 1,000 starts at 21.
const DecimalCase kCases[] = {
    {0, "0", 25, "00,000,000,000,000,000,000"},
    {7, "7", 25, "00,000,000,000,000,000,007"},
    {999, "999", 23, "00,000,000,000,000,000,999"},
    {1000, "1,000", 21, "00,000,000,000,000,001,000"},
    {1234, "1,234", 21, "00,000,000,000,000,001,234"},
    {1000000, "1,000,000", 17, "00,000,000,000,001,000,000"},
    {4294967296ull, "4,294,967,296", 13, "00,000,000,004,294,967,296"},
    {10000000000000000000ull, "10,000,000,000,000,000,000", 0,
     "10,000,000,000,000,000,000"},
    {18446744073709551615ull, "18,446,744,073,709,551,615", 0,
     "18,446,744,073,709,551,615"},
};

// Fills the buffer with a marker so that stray writes show.
void poison(DecimalBuffer& buffer) { std::memset(buffer, '#', sizeof buffer); }

void expect_untouched_tail(const DecimalBuffer& buffer) {
  EXPECT_EQ(buffer[26], '\0');
  for (std::size_t i = 27; i < kDecimalBufferSize; ++i) {
    ASSERT_EQ(buffer[i], '#') << "byte " << i << " was written";
  }
}

TEST(GroupDecimal, ShortestTextAtItsPosition) {
  for (const DecimalCase& c : kCases) {
    DecimalBuffer buffer;
    poison(buffer);
    const char* text = group_decimal(c.value, buffer);
    EXPECT_STREQ(text, c.text) << c.value;
    EXPECT_EQ(static_cast<std::size_t>(text - buffer), c.position) << c.value;
    expect_untouched_tail(buffer);
  }
}

TEST(GroupDecimal, FieldAndItsTails) {
  for (const DecimalCase& c : kCases) {
    DecimalBuffer buffer;
    poison(buffer);
    const char* field = group_decimal_field(c.value, buffer);
    ASSERT_EQ(field, buffer);
    const std::string full = c.field;
    EXPECT_EQ(field, full) << c.value;
    // Tails keep their commas, so ten digits take 13 characters and start at 13, nine take 11 and
    // start at 15.
    EXPECT_EQ(std::string(field + kTailTenDigits), full.substr(13));
    EXPECT_EQ(std::string(field + kTailNineDigits), full.substr(15));
    EXPECT_EQ(std::string(field + kTailThreeDigits), full.substr(23));
    expect_untouched_tail(buffer);
  }
  // A tail drops leading digits without a mark.
  DecimalBuffer buffer;
  EXPECT_STREQ(group_decimal_field(1000000000, buffer) + kTailNineDigits,
               "000,000,000");
}

TEST(GroupDecimal, AgreesWithPrintfAtEveryDigitCount) {
  std::uint64_t value = 1;
  // Appends the new digit count's last digit: 1, 12, 123, up to 12345678901234567890, which still
  // fits 64 bits. The step after that wraps, but its value is never used.
  for (int digits = 1; digits <= 20; ++digits, value = value * 10 + digits % 10) {
    char plain[32];
    std::snprintf(plain, sizeof plain, "%llu",
                  static_cast<unsigned long long>(value));
    std::string grouped;
    const std::string s = plain;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i > 0 && (s.size() - i) % 3 == 0) grouped += ',';
      grouped += s[i];
    }
    DecimalBuffer buffer;
    EXPECT_EQ(group_decimal(value, buffer), grouped);
    const std::string field = group_decimal_field(value, buffer);
    EXPECT_EQ(field.size(), kDecimalFieldWidth);
    // The shortest text must be the field's own ending, so both formatters agree on digits and
    // commas.
    EXPECT_EQ(field.substr(field.size() - grouped.size()), grouped);
  }
}

}  // namespace
}  // namespace tarn
