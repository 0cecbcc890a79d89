#pragma once
// Interface ids of the Windows Runtime, computed at compile time.
//
// A generic WinRT interface such as TypedEventHandler<Direct3D11CaptureFramePool, Object> has
// no id of its own in the documentation: it is derived from the type's signature string (the
// documented "Guid generation for parameterized types": SHA-1 over a fixed namespace id and the
// UTF-8 signature, then the version-5 and variant bits). Deriving the ids here, from the same
// constants the code queries, and comparing them with the values the SDK headers print lets the
// compiler catch a mistyped id before it reaches a machine with the real classes.
//
// No OS types: the ids convert to GUID where they are used.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumo::platform::win32 {

struct TypeId {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  constexpr bool operator==(const TypeId&) const = default;
};

namespace type_id_detail {

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw "not a hexadecimal digit";  // a compile-time error in a constant expression
}

constexpr uint64_t hex_value(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) v = v * 16 + uint64_t(hex_digit(c));
  return v;
}

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// SHA-1 of `prefix` followed by `text`.
constexpr std::array<uint8_t, 20> sha1(const std::array<uint8_t, 16>& prefix, std::string_view text) {
  const uint64_t length = prefix.size() + text.size();
  const uint64_t padded = ((length + 8) / 64 + 1) * 64;
  auto byte_at = [&](uint64_t i) -> uint8_t {
    if (i < prefix.size()) return prefix[i];
    if (i < length) return uint8_t(text[i - prefix.size()]);
    if (i == length) return 0x80;
    if (i >= padded - 8) return uint8_t((length * 8) >> (8 * (padded - 1 - i)));
    return 0;
  };
  uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  for (uint64_t block = 0; block < padded; block += 64) {
    uint32_t w[80] = {};
    for (int t = 0; t < 16; ++t)
      for (int k = 0; k < 4; ++k) w[t] = (w[t] << 8) | byte_at(block + uint64_t(t) * 4 + uint64_t(k));
    for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
      uint32_t f = 0, k = 0;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999u;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1u;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDCu;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6u;
      }
      const uint32_t next = rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = next;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::array<uint8_t, 20> out{};
  for (int i = 0; i < 20; ++i) out[size_t(i)] = uint8_t(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

// Text up to N characters, built at compile time.
template <size_t N>
struct FixedText {
  char chars[N]{};
  size_t size = 0;
  constexpr void add(std::string_view s) {
    for (char c : s) chars[size++] = c;
  }
  constexpr void add_hex(uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) chars[size++] = "0123456789abcdef"[(v >> (4 * i)) & 0xF];
  }
  constexpr std::string_view view() const { return {chars, size}; }
};

}  // namespace type_id_detail

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", as the documentation and the SDK headers print ids.
constexpr TypeId type_id(std::string_view text) {
  using type_id_detail::hex_value;
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    throw "an interface id is written xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  TypeId id;
  id.data1 = uint32_t(hex_value(text.substr(0, 8)));
  id.data2 = uint16_t(hex_value(text.substr(9, 4)));
  id.data3 = uint16_t(hex_value(text.substr(14, 4)));
  id.data4[0] = uint8_t(hex_value(text.substr(19, 2)));
  id.data4[1] = uint8_t(hex_value(text.substr(21, 2)));
  for (size_t i = 0; i < 6; ++i) id.data4[2 + i] = uint8_t(hex_value(text.substr(24 + 2 * i, 2)));
  return id;
}

// The id of the parameterized type whose signature is `signature`.
constexpr TypeId parameterized_type_id(std::string_view signature) {
  // The namespace id of WinRT's parameterized types, 11f47ad5-7b73-42c0-abae-878b1e16adee, as bytes.
  constexpr std::array<uint8_t, 16> kNamespace = {0x11, 0xf4, 0x7a, 0xd5, 0x7b, 0x73, 0x42, 0xc0,
                                                  0xab, 0xae, 0x87, 0x8b, 0x1e, 0x16, 0xad, 0xee};
  auto h = type_id_detail::sha1(kNamespace, signature);
  h[6] = uint8_t((h[6] & 0x0F) | 0x50);  // version 5: name-based with SHA-1
  h[8] = uint8_t((h[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  TypeId id;
  id.data1 = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
  id.data2 = uint16_t(h[4] << 8 | h[5]);
  id.data3 = uint16_t(h[6] << 8 | h[7]);
  for (size_t i = 0; i < 8; ++i) id.data4[i] = h[8 + i];
  return id;
}

// Windows.Foundation.TypedEventHandler`2 (Guid 2648818996, 27361, 4576, 132, 225, 24, 169, 5,
// 188, 197, 63 in the documentation).
inline constexpr TypeId kTypedEventHandlerId = type_id("9de1c534-6ae1-11e0-84e1-18a905bcc53f");

// TypedEventHandler<`sender_class`, Object>, whose sender is a runtime class with the default
// interface `sender_default`: the signature is
// pinterface({handler};rc(<class>;{<default interface>});cinterface(IInspectable)).
constexpr TypeId typed_event_handler_id(std::string_view sender_class, const TypeId& sender_default) {
  type_id_detail::FixedText<256> sig;
  auto add_id = [&sig](const TypeId& id) {
    sig.add("{");
    sig.add_hex(id.data1, 8);
    sig.add("-");
    sig.add_hex(id.data2, 4);
    sig.add("-");
    sig.add_hex(id.data3, 4);
    sig.add("-");
    sig.add_hex(id.data4[0], 2);
    sig.add_hex(id.data4[1], 2);
    sig.add("-");
    for (size_t i = 2; i < 8; ++i) sig.add_hex(id.data4[i], 2);
    sig.add("}");
  };
  sig.add("pinterface(");
  add_id(kTypedEventHandlerId);
  sig.add(";rc(");
  sig.add(sender_class);
  sig.add(";");
  add_id(sender_default);
  sig.add(");cinterface(IInspectable))");
  return parameterized_type_id(sig.view());
}

// The algorithm against a value the SDK prints: IAsyncOperation<Boolean>, whose signature is
// pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};b1).
static_assert(parameterized_type_id("pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};b1)") ==
              type_id("cdb5efb3-5788-509d-9be1-71ccb8a3362a"));

}  // namespace lumo::platform::win32
