/*
 * Both lookups scan from element 1, so the command word never matches a flag or option name, even
 * when it is spelled the same.
 */
#include "core/args.h"

namespace lumo {

std::optional<std::string> ArgList::command() const {
  if (elements_.empty()) return std::nullopt;
  return elements_.front();
}

bool ArgList::flag(std::string_view name) const {
  for (size_t i = 1; i < elements_.size(); ++i)
    if (elements_[i] == name) return true;
  return false;
}

std::optional<std::string> ArgList::value(std::string_view name) const {
  for (size_t i = 1; i < elements_.size(); ++i) {
    if (elements_[i] == name) {
      // The scan stops at the first exact match, so a later repeat of the option is never reached,
      // even when this one has no value.
      if (i + 1 < elements_.size()) return elements_[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace lumo
