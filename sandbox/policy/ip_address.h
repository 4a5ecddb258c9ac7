// IP addresses as the policy sees them: a family and its 4 or 16 bytes, with the strict text
// forms the rules are written in and the text form the decision log hashes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sandbox::policy {

class IpAddress {
 public:
  enum class Family : uint8_t { kV4, kV6 };

  static IpAddress v4(const std::array<uint8_t, 4>& bytes);
  static IpAddress v6(const std::array<uint8_t, 16>& bytes);
  // Dotted-decimal IPv4 (four parts, no leading zeros) or the text form of RFC 4291 for IPv6
  // (with "::" and an embedded IPv4 tail; no brackets, no zone). None for anything else.
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::kV4; }
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const uint8_t> bytes() const;

  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) reaches the IPv4 host a.b.c.d: as that IPv4
  // address; every other address unchanged.
  IpAddress unmapped() const;
  // 0.0.0.0 or :: (also mapped): such a destination reaches the local host.
  bool is_unspecified() const;

  // Dotted decimal for IPv4; RFC 5952 for IPv6 (lower case, the first longest run of two or more
  // zero groups as "::", an IPv4-mapped address as "::ffff:" and dotted decimal).
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpAddress(Family family, const std::array<uint8_t, 16>& bytes) : family_(family), bytes_(bytes) {}

  Family family_ = Family::kV4;
  std::array<uint8_t, 16> bytes_{};  // IPv4 uses the first 4
};

}  // namespace sandbox::policy
