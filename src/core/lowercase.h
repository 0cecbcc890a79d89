#pragma once
// Lowercasing for name matching. Window titles and consent-store names are UTF-8 and often
// Portuguese ("REUNIÃO", "Calendário"), so ASCII alone is not enough; this covers the Latin,
// Greek and Cyrillic letters that have a one-to-one lowercase. Bytes that are not valid
// UTF-8 pass through unchanged.

#include <string>
#include <string_view>

namespace lumo {

std::string to_lower(std::string_view text);

}  // namespace lumo
