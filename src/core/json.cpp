/*
 * Wraps nlohmann::json: printing replaces invalid UTF-8, parsing turns library exceptions and
 * excessive nesting into Error, and each typed accessor looks up an object member and returns
 * nullopt unless it has the requested type.
 */
#include "core/json.h"

namespace lumo {

// The dump arguments are indent width, indent character, ensure_ascii off so non-ASCII text stays
// UTF-8, and the replace handler for invalid UTF-8.
std::string json_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// An indent of -1 selects the single-line form.
std::string json_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {
// A private type thrown from the callback, so it is caught apart from the library's own
// exceptions.
struct TooDeep {};
}  // namespace

Result<Json> json_parse(std::string_view text) {
  // The callback sees the depth of the container being opened (0 for the outermost); the
  // parser keeps its own stack on the heap, so refusing here keeps every later walk shallow.
  const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t event, Json&) {
    // With kJsonMaxDepth at 64, containers at depths 0 to 63 are accepted and the one opened at
    // depth 64, the 65th level, is refused.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kJsonMaxDepth)
      throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(text, limit_depth);
  } catch (const Json::exception& e) {
    return Error(e.what());
  } catch (const TooDeep&) {
    return make_error("parse error: JSON nested more than {} levels deep", kJsonMaxDepth);
  }
}

namespace {
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}
}  // namespace

std::optional<std::string> json_string(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<double> json_number(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

std::optional<int64_t> json_int(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m) return std::nullopt;
  if (m->is_number_integer()) {
    // A value above INT64_MAX is held only as unsigned; 2^63, for example, gives nullopt instead
    // of a wrapped negative number.
    if (m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return m->get<int64_t>();
  }
  return std::nullopt;
}

std::optional<uint64_t> json_uint(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  // A non-negative value held as a signed integer is accepted too; a negative one gives nullopt.
  if (m->is_number_integer() && m->get<int64_t>() >= 0) return static_cast<uint64_t>(m->get<int64_t>());
  return std::nullopt;
}

std::optional<bool> json_bool(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

}  // namespace lumo
