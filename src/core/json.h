#pragma once
// JSON conventions: nlohmann::json keeps object members in a std::map, so keys come out in
// ascending byte order. Integers print without a fraction; other numbers print in the
// shortest form that reads back to the same double (1.0 stays "1.0"). Invalid UTF-8 in
// strings is replaced instead of throwing, so a damaged window title never aborts a write.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumo {

using Json = nlohmann::json;

// Two spaces per level, as the files the engine keeps are written.
std::string json_pretty(const Json& j);
// One line, no spaces: side files, state file, detect lines.
std::string json_compact(const Json& j);
// Parses a whole document; the error carries the parser's message. Arrays and objects nested
// deeper than kJsonMaxDepth are refused like any other invalid document: every document this
// system reads is a few levels deep, and a value nested without limit would exhaust the stack
// in the library's recursive copy and dump.
inline constexpr int kJsonMaxDepth = 64;
Result<Json> json_parse(std::string_view text);

// Member accessors that never throw: absent, null or of another type gives nullopt.
std::optional<std::string> json_string(const Json& obj, std::string_view key);
std::optional<double> json_number(const Json& obj, std::string_view key);
std::optional<int64_t> json_int(const Json& obj, std::string_view key);
std::optional<uint64_t> json_uint(const Json& obj, std::string_view key);
std::optional<bool> json_bool(const Json& obj, std::string_view key);

}  // namespace lumo
