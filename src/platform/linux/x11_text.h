#pragma once
// Window-title text as X clients leave it in properties, turned into valid UTF-8. Pure
// functions (no X connection), so any thread may call.

#include <string>
#include <string_view>

namespace lumo::platform::native_linux {

// `text` with every byte that does not begin or belong to a valid UTF-8 sequence (strict: no
// overlong forms, no surrogates, nothing above U+10FFFF) replaced by U+FFFD.
std::string utf8_repaired(std::string_view text);

// `text` without a multi-byte sequence cut short at its end: for a property read only in part.
std::string_view without_cut_sequence(std::string_view text);

// ISO 8859-1 (the STRING type) as UTF-8.
std::string latin1_to_utf8(std::string_view text);

// COMPOUND_TEXT as UTF-8, without the locale: ASCII and Latin-1 halves, and UTF-8 segments
// (ESC % G ... ESC % @); a run of characters in any other character set becomes one U+FFFD.
std::string compound_text_to_utf8(std::string_view text);

}  // namespace lumo::platform::native_linux
