// What the Wyoming server asks of a text before it speaks it. Streamed text
// is cut into sentences by the library's live session, the one splitter of
// every interface.
#pragma once

#include <cstddef>
#include <string_view>

namespace wyoming {

// True when the text has nothing to speak: empty, or only Unicode white space,
// control and invisible format characters; the library's own judgement.
bool is_blank(std::string_view utf8);

// Unicode code points in UTF-8 text.
size_t code_points(std::string_view utf8);

}  // namespace wyoming
