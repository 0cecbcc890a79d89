#pragma once
// Time and size texts shared by the records, the status commands and the queue.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumo {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC (milliseconds truncated, proleptic Gregorian calendar);
// a time before 1970-01-01 is written as the epoch itself.
std::string timestamp_text(std::chrono::system_clock::time_point t);
// Same, from milliseconds since 1970-01-01 UTC (negative: the epoch).
std::string timestamp_text_ms(int64_t unix_ms);

// Whole seconds since 1970-01-01 UTC; 0 when the clock is earlier.
uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// Bytes / 1,048,576 with one decimal and a decimal comma, then " MB" (1,572,864 -> "1,5 MB").
std::string size_text(uint64_t bytes);

// Text from outside (service answers, files) made safe to print or log: every C0 control
// byte, DEL and C1 control (U+0080-U+009F) becomes a visible escape (\n, \r, \t,
// \x1B, \u009B), so such a text cannot move the cursor, clear the screen, ring the bell
// or start a line of its own. Everything else is kept byte for byte.
std::string printable_text(std::string_view text);

// True when `text` holds a C0 control byte (tab, CR, LF and NUL included) or DEL. Such a text
// must never become part of a request header.
bool has_control_byte(std::string_view text);

// Equal but for the case of ASCII letters (executable names, number words); other bytes must
// match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace lumo
