#pragma once
// Number parsing for command-line options, with the engine's exact error texts.

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace lumo {

// Optional leading '+', then decimal digits only. Errors:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
Result<uint64_t> parse_unsigned(std::string_view text, uint64_t max_value);
inline Result<uint32_t> parse_u32(std::string_view text) {
  auto r = parse_unsigned(text, UINT32_MAX);
  if (!r.ok()) return std::move(r).error();
  return static_cast<uint32_t>(*r);
}
inline Result<uint64_t> parse_u64(std::string_view text) { return parse_unsigned(text, UINT64_MAX); }

// Decimal and exponent forms ("1", "+1.5", "-.5", "5.", "2e-3"), and "inf", "infinity", "nan"
// in any case with an optional sign. Values beyond the double range become infinity.
// Errors: "cannot parse float from empty string", "invalid float literal".
Result<double> parse_decimal(std::string_view text);

}  // namespace lumo
