#pragma once
// UTF-8 checks for text that arrives from outside (environment, service answers, decrypted
// tokens, window titles).

#include <cstddef>
#include <string>
#include <string_view>

namespace lumo {

// Length of the valid sequence starting at text[i] (i < text.size()), or 0 when it is not
// valid strict UTF-8.
size_t utf8_sequence_length(std::string_view text, size_t i);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// The first `max_chars` Unicode scalar values of `text`; each invalid byte sequence counts
// as one character and becomes U+FFFD.
std::string utf8_prefix(std::string_view text, size_t max_chars);

}  // namespace lumo
