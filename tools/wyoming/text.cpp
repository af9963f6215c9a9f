/*
 * Wraps the shared blank-text test, and counts code points as UTF-8 bytes that are not
 * continuation bytes.
 */
#include "wyoming/text.h"

#include "shared/blank_text.h"

#include <algorithm>
#include <string>

namespace wyoming {

bool is_blank(std::string_view utf8) { return is_blank_text(std::string(utf8)); }

size_t code_points(std::string_view utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    // Bytes of the form 10xxxxxx continue a code point: "é" is two bytes and counts once.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace wyoming
