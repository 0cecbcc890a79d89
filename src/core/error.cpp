/*
 * Builds the chain of causes behind Error: context moves the current message to the front of the
 * causes under a new outer message, and the two printers join or list that chain.
 */
#include "core/error.h"

namespace lumo {

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  Error wrapped(std::move(outer));
  wrapped.causes_.reserve(causes_.size() + 1);
  // The old message becomes the nearest cause, ahead of its own causes, so the chain stays
  // outermost first.
  wrapped.causes_.push_back(std::move(message_));
  for (auto& c : causes_) wrapped.causes_.push_back(std::move(c));
  return wrapped;
}

std::string Error::to_string_alternate() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + message_ + "\n";
  if (causes_.empty()) return out;
  out += "\nCaused by:\n";
  if (causes_.size() == 1) {
    out += "    " + causes_[0] + "\n";
    return out;
  }
  for (size_t i = 0; i < causes_.size(); ++i) out += fmt::format("    {}: {}\n", i, causes_[i]);
  return out;
}

}  // namespace lumo
