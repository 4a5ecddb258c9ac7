// Git object ids (20 bytes) and their text form: 40 lowercase hexadecimal digits when written,
// exactly 40 hexadecimal digits in either case when read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/hex.h"

namespace dovra {

using ObjectId = std::array<uint8_t, 20>;

inline std::string to_hex(const ObjectId& id) {
  return common::to_hex(id);
}

inline common::Result<ObjectId> parse_object_id(std::string_view text) {
  if (text.size() != 40) {
    return common::fail("A hash sized " + std::to_string(text.size()) +
                        " hexadecimal characters is invalid");
  }
  ObjectId id{};
  for (size_t i = 0; i < id.size(); ++i) {
    const int hi = common::hex_digit_value(text[2 * i]);
    const int lo = common::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return common::fail("Invalid character encountered");
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

}  // namespace dovra
