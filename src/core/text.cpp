/*
 * Formats times, sizes and outside text: timestamps split milliseconds into days and time of day
 * and turn the days into a civil date through civil_from_days, and printable_text escapes control
 * bytes so outside text cannot drive a terminal.
 */
#include "core/text.h"

#include <fmt/format.h>

namespace lumo {

namespace {
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
CivilDate civil_from_days(int64_t z) {
  // Shifts the epoch to 0000-03-01 so each 400-year era (146097 days) starts in March and the leap
  // day falls at the end of a year.
  z += 719468;
  // Floor division, so negative day counts land in the earlier era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next year in the March-based count.
  return {m <= 2 ? y + 1 : y, m, d};
}
}  // namespace

std::string timestamp_text_ms(int64_t unix_ms) {
  // Clamping first keeps days and rest non-negative, since C++ division truncates towards zero.
  if (unix_ms < 0) unix_ms = 0;
  // For 86,400,000 ms, days is 1 and rest 0, giving "1970-01-02T00:00:00.000Z".
  const int64_t days = unix_ms / 86'400'000;
  int64_t rest = unix_ms % 86'400'000;
  const CivilDate date = civil_from_days(days);
  const int64_t hour = rest / 3'600'000;
  rest %= 3'600'000;
  const int64_t minute = rest / 60'000;
  rest %= 60'000;
  const int64_t second = rest / 1000;
  const int64_t milli = rest % 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day, hour, minute,
                     second, milli);
}

std::string timestamp_text(std::chrono::system_clock::time_point t) {
  // Truncate towards the past so a time a fraction before 1970 is still "before 1970".
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return timestamp_text_ms(ms);
}

uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::string size_text(uint64_t bytes) {
  // fmt prints a point whatever the locale, so every point is then swapped for the comma.
  std::string s = fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
  for (char& c : s)
    if (c == '.') c = ',';
  return s + " MB";
}

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // Other C0 bytes and DEL become two uppercase hex digits; ESC gives \x1B.
      out += fmt::format("\\x{:02X}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control in UTF-8; terminals read U+009B as CSI just like ESC [.
      out += fmt::format("\\u{:04X}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool has_control_byte(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up are not counted, so a C1 control encoded in UTF-8 does not make this
    // true.
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto la = static_cast<unsigned char>(a[i]);
    auto lb = static_cast<unsigned char>(b[i]);
    if (la >= 'A' && la <= 'Z') la += 0x20;
    if (lb >= 'A' && lb <= 'Z') lb += 0x20;
    if (la != lb) return false;
  }
  return true;
}

}  // namespace lumo
