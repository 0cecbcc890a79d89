/*
 * Parses command-line numbers by hand so the accepted syntax and the error texts are the engine's
 * own: parse_unsigned checks digits against the caller's limit, and parse_decimal checks the
 * grammar itself before handing the text to strtod.
 */
#include "core/numbers.h"

#include "core/text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace lumo {

Result<uint64_t> parse_unsigned(std::string_view text, uint64_t max_value) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone '+' reports the digit error, not the empty-string one.
  if (digits.empty()) return Error("invalid digit found in string");
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    const auto d = static_cast<uint64_t>(c - '0');
    // value*10+d exceeds max_value exactly when value > (max_value-d)/10; with max 255, value 25
    // and d 5 gives 250/10 = 25 and passes, while d 6 gives 24 and overflows. The scan continues
    // after an overflow so a later non-digit still reports the digit error.
    if (!overflow && (value > (max_value - d) / 10)) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return Error("number too large to fit in target type");
  return value;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// digits [ '.' digits ] [ (e|E) [sign] digits ], with at least one digit in the mantissa.
bool valid_decimal_body(std::string_view s) {
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  // Digits on either side of the point count, so "5." and ".5" pass and "." alone does not.
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent marker needs at least one digit, so "2e" and "2e+" are refused.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}
}  // namespace

Result<double> parse_decimal(std::string_view text) {
  if (text.empty()) return Error("cannot parse float from empty string");
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) return sign * std::numeric_limits<double>::infinity();
  // The sign is not applied to NaN.
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!valid_decimal_body(body)) return Error("invalid float literal");
  // The grammar is checked above, so strtod reads exactly this text; it rounds correctly and
  // returns ±HUGE_VAL (infinity) on overflow and a correctly rounded tiny value or 0 on underflow.
  const std::string owned(body);
  errno = 0;
  const double v = std::strtod(owned.c_str(), nullptr);
  return sign * v;
}

}  // namespace lumo
