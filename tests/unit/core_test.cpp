/*
 * Covers the core helpers: Error context chains and their formats, LUMO_TRY propagation, strict
 * integer and decimal parsing, timestamp and size text, JSON output, parsing and accessors,
 * control-character escaping, UUID v4 formatting and argument lookup. Table-driven tests loop over
 * case arrays under SCOPED_TRACE so a failing row names its input.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "core/args.h"
#include "core/error.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/random.h"

namespace lumo {
namespace {

// Each context call wraps the previous error, so the newest text is outermost: "{}" prints only
// it, while "{:#}" joins the whole chain from newest to root with ": ".
TEST(Error, PlainAndAlternateForms) {
  Error e = Error("invalid digit found in string").context("--pid inválido").context("record");
  EXPECT_EQ(fmt::format("{}", e), "record");
  EXPECT_EQ(fmt::format("{:#}", e), "record: --pid inválido: invalid digit found in string");
  EXPECT_EQ(fmt::format("{:#}", Error("só")), "só");
}

TEST(Error, ReportWithoutCause) { EXPECT_EQ(Error("falhou").report(), "Error: falhou\n"); }

// With exactly one cause the line is indented four spaces with no index; with several, as in the
// next test, causes are numbered from 0 starting at the nearest one.
TEST(Error, ReportWithOneCauseIsIndentedWithoutNumber) {
  Error e = Error("invalid digit found in string").context("--pid inválido");
  EXPECT_EQ(e.report(), "Error: --pid inválido\n\nCaused by:\n    invalid digit found in string\n");
}

TEST(Error, ReportWithSeveralCausesIsNumbered) {
  Error e = Error("raiz").context("meio").context("topo");
  EXPECT_EQ(e.report(), "Error: topo\n\nCaused by:\n    0: meio\n    1: raiz\n");
}

// LUMO_TRY returns the inner error from outer before v + 1 runs; context on a failed Result puts
// "alto" in front of it.
TEST(Result, TryPropagatesTheError) {
  auto inner = []() -> Result<int> { return Error("baixo"); };
  auto outer = [&]() -> Result<int> {
    LUMO_TRY(int v, inner());
    return v + 1;
  };
  auto r = outer();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "baixo");
  auto wrapped = outer().context("alto");
  EXPECT_EQ(fmt::format("{:#}", wrapped.error()), "alto: baixo");
}

// An empty value means the row must fail with the given error text; max is the upper bound handed
// to parse_unsigned.
struct UnsignedCase {
  const char* text;
  uint64_t max;
  std::optional<uint64_t> value;
  const char* error;
};

TEST(Numbers, UnsignedTable) {
  // Only one optional leading plus followed by ASCII digits is accepted, leading zeros included;
  // any minus (even "-0"), whitespace, point or non-ASCII digit is an invalid digit, values above
  // max are too large even past 64 bits, and empty input has its own message.
  const UnsignedCase cases[] = {
      {"0", UINT32_MAX, 0, nullptr},
      {"48000", UINT32_MAX, 48000, nullptr},
      {"+7", UINT32_MAX, 7, nullptr},
      {"007", UINT32_MAX, 7, nullptr},
      {"4294967295", UINT32_MAX, 4294967295u, nullptr},
      {"4294967296", UINT32_MAX, std::nullopt, "number too large to fit in target type"},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, nullptr},
      {"18446744073709551616", UINT64_MAX, std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999999", UINT64_MAX, std::nullopt, "number too large to fit in target type"},
      {"", UINT32_MAX, std::nullopt, "cannot parse integer from empty string"},
      {"+", UINT32_MAX, std::nullopt, "invalid digit found in string"},
      {"-1", UINT32_MAX, std::nullopt, "invalid digit found in string"},
      {"-0", UINT32_MAX, std::nullopt, "invalid digit found in string"},
      {"12x", UINT32_MAX, std::nullopt, "invalid digit found in string"},
      {" 1", UINT32_MAX, std::nullopt, "invalid digit found in string"},
      {"1 ", UINT32_MAX, std::nullopt, "invalid digit found in string"},
      {"++1", UINT32_MAX, std::nullopt, "invalid digit found in string"},
      {"1.0", UINT32_MAX, std::nullopt, "invalid digit found in string"},
      {"١", UINT32_MAX, std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_unsigned(c.text, c.max);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // parse_u32 keeps the same rules with a 32-bit bound, so "+4294967295" is the largest accepted
  // text.
  EXPECT_EQ(*parse_u32("+4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296").error().message(), "number too large to fit in target type");
}

struct DecimalCase {
  const char* text;
  double value;  // NaN marks "expect NaN"
  const char* error;
};

// A point needs a digit on at least one side and an exponent needs digits; out-of-range magnitudes
// become infinity or zero instead of errors, the inf, Infinity and NaN words pass, while partial
// words, commas, hex and surrounding spaces fail.
TEST(Numbers, DecimalTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const DecimalCase cases[] = {
      {"1", 1.0, nullptr},
      {"1.0", 1.0, nullptr},
      {"+2.5", 2.5, nullptr},
      {"-0.25", -0.25, nullptr},
      {".5", 0.5, nullptr},
      {"5.", 5.0, nullptr},
      {"1e3", 1000.0, nullptr},
      {"2E-3", 0.002, nullptr},
      {"1.5e+2", 150.0, nullptr},
      {"0.1", 0.1, nullptr},
      {"1e400", inf, nullptr},
      {"-1e400", -inf, nullptr},
      {"1e-400", 0.0, nullptr},
      {"inf", inf, nullptr},
      {"-Infinity", -inf, nullptr},
      {"NaN", nan, nullptr},
      {"", 0, "cannot parse float from empty string"},
      {"+", 0, "invalid float literal"},
      {"-", 0, "invalid float literal"},
      {".", 0, "invalid float literal"},
      {"e5", 0, "invalid float literal"},
      {"1e", 0, "invalid float literal"},
      {"1e+", 0, "invalid float literal"},
      {"1,5", 0, "invalid float literal"},
      {"0x10", 0, "invalid float literal"},
      {" 1", 0, "invalid float literal"},
      {"1 ", 0, "invalid float literal"},
      {"abc", 0, "invalid float literal"},
      {"infinit", 0, "invalid float literal"},
      {"1.2.3", 0, "invalid float literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_decimal(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    } else if (std::isnan(c.value)) {
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(std::isnan(*r));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.value);
    }
  }
}

// Milliseconds since the epoch become UTC text with three fraction digits; any negative input,
// even a year back, clamps to the epoch itself.
TEST(Text, TimestampTable) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1970-01-01T00:00:00.000Z"},
      {-86'400'000LL * 365, "1970-01-01T00:00:00.000Z"},
      {951'782'400'123, "2000-02-29T00:00:00.123Z"},
      {1'700'000'000'999, "2023-11-14T22:13:20.999Z"},
      {4'102'444'799'999, "2099-12-31T23:59:59.999Z"},
      {253'402'300'799'000, "9999-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp_text_ms(c.ms), c.text) << c.ms;
}

// 1'700'000'000'999'999 µs prints .999 rather than rounding up to the next second, and -1 µs
// clamps to the epoch in both the text and unix_seconds.
TEST(Text, TimestampTruncatesMillisecondsAndHandlesPre1970TimePoints) {
  using namespace std::chrono;
  const system_clock::time_point t{duration_cast<system_clock::duration>(microseconds(1'700'000'000'999'999))};
  EXPECT_EQ(timestamp_text(t), "2023-11-14T22:13:20.999Z");
  const system_clock::time_point before{duration_cast<system_clock::duration>(microseconds(-1))};
  EXPECT_EQ(timestamp_text(before), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(unix_seconds(before), 0u);
  EXPECT_EQ(unix_seconds(t), 1'700'000'000u);
}

// Bytes are divided by 1'048'576 and rounded to one decimal shown with a comma: 0.05 MB is
// 52'428.8 bytes, so 52'428 gives 0,0 and 52'429 gives 0,1; large sizes get no thousands grouping.
TEST(Text, SizeTable) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0,0 MB"},
      {1'572'864, "1,5 MB"},
      {1'048'576, "1,0 MB"},
      {52'428, "0,0 MB"},
      {52'429, "0,1 MB"},
      {10'485'760'000ULL, "10000,0 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

// Keys come out sorted bytewise, so "Alpha" precedes "beta"; the pretty form indents by two spaces
// and keeps empty containers as {} and [].
TEST(Json, KeysSortedAndTheTwoForms) {
  Json j = {{"zeta", 1}, {"Alpha", 2}, {"beta", {{"y", true}, {"x", nullptr}}}, {"list", Json::array({1, 2})}};
  EXPECT_EQ(json_compact(j), R"({"Alpha":2,"beta":{"x":null,"y":true},"list":[1,2],"zeta":1})");
  EXPECT_EQ(json_pretty(Json{{"b", Json::array()}, {"a", Json::object()}}), "{\n  \"a\": {},\n  \"b\": []\n}");
  EXPECT_EQ(json_pretty(Json{{"k", {{"n", 1}}}}), "{\n  \"k\": {\n    \"n\": 1\n  }\n}");
}

// Integers, even the largest uint64_t, print plainly; an integral double keeps ".0"; other
// doubles, down to the smallest subnormal and up to the largest finite, must read back through
// strtod to the same value.
TEST(Json, NumbersIntegersPlainOthersShortestRoundTrip) {
  EXPECT_EQ(json_compact(Json(30000)), "30000");
  EXPECT_EQ(json_compact(Json(uint64_t{18446744073709551615ULL})), "18446744073709551615");
  EXPECT_EQ(json_compact(Json(-5)), "-5");
  EXPECT_EQ(json_compact(Json(1.0)), "1.0");
  EXPECT_EQ(json_compact(Json(0.1)), "0.1");
  EXPECT_EQ(json_compact(Json(0.123)), "0.123");
  for (double d : {0.1 + 0.2, 1.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308}) {
    const std::string s = json_compact(Json(d));
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
  }
}

// A lone lead byte cut off after "Reuni" must come out as the replacement character instead of
// making serialization throw.
TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  Json j = {{"title", std::string("Reuni\xC3", 6)}};
  EXPECT_NO_THROW({
    const std::string s = json_compact(j);
    EXPECT_NE(s.find("\xEF\xBF\xBD"), std::string::npos);
  });
}

// Exactly kJsonMaxDepth levels parse; one more, or 100'000, must fail with the message naming 64.
// The mixed opener adds two levels per repetition.
TEST(Json, NestingDeeperThanTheLimitIsInvalidJson) {
  const auto nested = [](size_t depth, const char* open, const char* close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(json_parse(nested(kJsonMaxDepth, "[", "]")).ok());
  EXPECT_TRUE(json_parse(nested(kJsonMaxDepth, "{\"a\":", "}")).ok());
  for (size_t depth : {size_t(kJsonMaxDepth + 1), size_t(100'000)}) {
    for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}, std::pair{"[{\"a\":", "}]"}}) {
      auto r = json_parse(nested(depth, open, close));
      ASSERT_FALSE(r.ok()) << depth << open;
      EXPECT_EQ(r.error().message(), "parse error: JSON nested more than 64 levels deep");
    }
  }
  // A deep value inside an otherwise fine document, as in a record's meta member.
  EXPECT_FALSE(json_parse("{\"meta\":" + nested(100'000, "[", "]") + ",\"x\":1}").ok());
}

TEST(Text, PrintableTextEscapesEveryControlCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"Reunião 1 · ok", "Reunião 1 · ok"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("\x1b[2J\x07\0z", 7), "\\x1B[2J\\x07\\x00z"},
      {"del\x7f", "del\\x7F"},
      {"csi\xC2\x9B" "31m \xC2\x85", "csi\\u009B31m \\u0085"},
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(printable_text(in), want) << in;
  EXPECT_TRUE(has_control_byte("tok\r\nX-Injected: yes"));
  EXPECT_TRUE(has_control_byte(std::string("tok\0", 4)));
  EXPECT_TRUE(has_control_byte("a\tb"));
  EXPECT_TRUE(has_control_byte("a\x7f"));
  EXPECT_FALSE(has_control_byte("audio/ogg; codecs=opus"));
  EXPECT_FALSE(has_control_byte("tok-é"));
}

// Accessors return nullopt for a missing key, a null, the wrong type or a non-object; json_int
// refuses 1.5 and json_uint refuses -3.
TEST(Json, ParseErrorsAndTolerantAccessors) {
  EXPECT_FALSE(json_parse("{").ok());
  EXPECT_FALSE(json_parse("").ok());
  auto j = json_parse(R"({"s":"x","n":1.5,"i":-3,"u":7,"b":true,"z":null})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(json_string(*j, "s"), "x");
  EXPECT_EQ(json_string(*j, "n"), std::nullopt);
  EXPECT_EQ(json_number(*j, "n"), 1.5);
  EXPECT_EQ(json_int(*j, "i"), -3);
  EXPECT_EQ(json_uint(*j, "i"), std::nullopt);
  EXPECT_EQ(json_uint(*j, "u"), 7u);
  EXPECT_EQ(json_int(*j, "n"), std::nullopt);
  EXPECT_EQ(json_bool(*j, "b"), true);
  EXPECT_EQ(json_string(*j, "z"), std::nullopt);
  EXPECT_EQ(json_string(Json::array(), "s"), std::nullopt);
}

// The version nibble is forced to 4 and the variant's top two bits to 10, so all-ones bytes give
// "4fff" and "bfff" and all-zero bytes give "4000" and "8000".
TEST(Uuid, ShapesVersionAndVariantBits) {
  std::array<uint8_t, 16> ff{};
  ff.fill(0xFF);
  EXPECT_EQ(uuid_v4_from_bytes(ff), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid_v4_from_bytes({}), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, FreshUuidsFromTheOsSourceAreWellFormedAndDistinct) {
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = platform::new_uuid_v4();
    ASSERT_TRUE(u.ok());
    EXPECT_TRUE(std::regex_match(*u, shape)) << *u;
    seen.insert(*u);
  }
  // All 100 fresh values must differ, as counted by the set.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Args, LookupRules) {
  const ArgList a({"record", "--window", "--no-mic", "--pid", "4242", "--pid", "7", "junk", "--fps"});
  EXPECT_EQ(a.command(), "record");
  EXPECT_EQ(a.value("--window"), "--no-mic");  // value is the next element, whatever it is
  EXPECT_TRUE(a.flag("--no-mic"));             // ...and the flag still counts
  EXPECT_EQ(a.value("--pid"), "4242");         // first occurrence wins
  EXPECT_EQ(a.value("--fps"), std::nullopt);   // last element: absent
  EXPECT_FALSE(a.flag("--No-mic"));            // exact, case-sensitive
  EXPECT_FALSE(a.flag("record"));              // the command word is not an option
  // The "--pid=7" spelling is not split, so only a separate following element counts as a value.
  EXPECT_EQ(ArgList({"record", "--pid=7"}).value("--pid"), std::nullopt);
  EXPECT_EQ(ArgList().command(), std::nullopt);
}

}  // namespace
}  // namespace lumo
