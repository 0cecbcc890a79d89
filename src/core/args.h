#pragma once
// The engine's argument list: element 0 is the command, the rest are its options. Options
// are looked up, not parsed in order: a flag is present when any element after the command
// equals it; a valued option is found at its first exact occurrence after the command and
// its value is the next element, whatever it is. An option that is the last element has no
// value and counts as absent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

class ArgList {
 public:
  ArgList() = default;
  explicit ArgList(std::vector<std::string> elements) : elements_(std::move(elements)) {}

  // Element 0, when there is one.
  std::optional<std::string> command() const;
  bool flag(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;

  const std::vector<std::string>& elements() const { return elements_; }

 private:
  std::vector<std::string> elements_;
};

}  // namespace lumo
