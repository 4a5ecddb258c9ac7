#include "sandbox/policy/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sandbox::policy {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:0:0/96).
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_mapped(std::span<const uint8_t> v6) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), v6.begin());
}

void append_dotted(std::string& out, std::span<const uint8_t> v4) {
  char buffer[16];
  const int n = std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
  out.append(buffer, static_cast<size_t>(n));
}

}  // namespace

IpAddress IpAddress::v4(const std::array<uint8_t, 4>& bytes) {
  std::array<uint8_t, 16> all{};
  std::copy(bytes.begin(), bytes.end(), all.begin());
  return IpAddress(Family::kV4, all);
}

IpAddress IpAddress::v6(const std::array<uint8_t, 16>& bytes) {
  return IpAddress(Family::kV6, bytes);
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton is strict where it matters here: it refuses leading zeros in IPv4 parts, zone ids
  // and brackets. It wants a terminated string, so texts longer than any address are refused
  // first, and so is an embedded NUL.
  constexpr size_t kMaxV6Text = 45;
  if (text.empty() || text.size() > kMaxV6Text || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  char buffer[kMaxV6Text + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  std::array<uint8_t, 16> bytes{};
  if (text.find(':') == std::string_view::npos) {
    // Dotted decimal: four parts of at most three digits each.
    if (text.size() > 15 || ::inet_pton(AF_INET, buffer, bytes.data()) != 1)
      return std::nullopt;
    return IpAddress(Family::kV4, bytes);
  }
  if (::inet_pton(AF_INET6, buffer, bytes.data()) != 1)
    return std::nullopt;
  return IpAddress(Family::kV6, bytes);
}

std::span<const uint8_t> IpAddress::bytes() const {
  return std::span<const uint8_t>(bytes_.data(), is_v4() ? 4 : 16);
}

IpAddress IpAddress::unmapped() const {
  if (is_v4() || !is_mapped(bytes_))
    return *this;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IpAddress::is_unspecified() const {
  const IpAddress plain = unmapped();
  const auto b = plain.bytes();
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

std::string IpAddress::to_string() const {
  std::string out;
  if (is_v4()) {
    append_dotted(out, bytes());
    return out;
  }
  if (is_mapped(bytes_)) {
    out = "::ffff:";
    append_dotted(out, std::span<const uint8_t>(bytes_).subspan(12));
    return out;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // The first longest run of two or more zero groups becomes "::".
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0)
      ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  char buffer[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':')
      out += ':';
    const int n = std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace sandbox::policy
