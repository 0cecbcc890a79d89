#pragma once
// Errors as values: an Error carries a message and a chain of causes (outermost first).
// Result<T> holds either a T or an Error. Nothing here throws across module boundaries.

#include <fmt/format.h>

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Wraps this error as the cause of a new outer message.
  [[nodiscard]] Error context(std::string outer) const&;
  [[nodiscard]] Error context(std::string outer) &&;

  const std::string& message() const { return message_; }
  // Causes from the nearest to the root.
  const std::vector<std::string>& causes() const { return causes_; }

  // Plain form: the message alone.
  std::string to_string() const { return message_; }
  // Alternate form: the message followed by every cause, each after ": ".
  std::string to_string_alternate() const;
  // The engine's final report: "Error: <message>", then a blank line, "Caused by:" and the
  // causes indented by four spaces (numbered "0: ", "1: " when several). Ends with a line break.
  std::string report() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Wraps a failure in an outer message; a success passes through.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::get<1>(std::move(v_)).context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

// Success without a value.
struct Unit {
  bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

template <typename... Args>
Error make_error(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace lumo

// "{}" gives the message; "{:#}" gives the message and each cause after ": ".
template <>
struct fmt::formatter<lumo::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for lumo::Error");
    return it;
  }
  template <typename Ctx>
  auto format(const lumo::Error& e, Ctx& ctx) const {
    const std::string s = alternate ? e.to_string_alternate() : e.to_string();
    return fmt::format_to(ctx.out(), "{}", s);
  }
};

// Propagates a failure: LUMO_TRY(auto x, expr) / LUMO_TRY_STATUS(expr).
#define LUMO_CONCAT_INNER(a, b) a##b
#define LUMO_CONCAT(a, b) LUMO_CONCAT_INNER(a, b)
#define LUMO_TRY_IMPL(tmp, decl, expr)  \
  auto tmp = (expr);                    \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define LUMO_TRY(decl, expr) LUMO_TRY_IMPL(LUMO_CONCAT(lumo_try_, __LINE__), decl, expr)
#define LUMO_TRY_STATUS(expr)                                  \
  do {                                                         \
    auto lumo_try_status_ = (expr);                            \
    if (!lumo_try_status_.ok()) return std::move(lumo_try_status_).error(); \
  } while (0)
