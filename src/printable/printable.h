// Text from an input made safe to show on a terminal or in a message.
#pragma once

#include <string>
#include <string_view>

namespace permut {

// `text` with every control character written as an escape, so that a label
// or a file name read from an input cannot move the cursor, set a window
// title or clear the screen when it is shown:
//   C0 controls and DEL (bytes 0x00-0x1f, 0x7f) as \xNN;
//   C1 controls, U+0080-U+009F in UTF-8 (bytes c2 80 - c2 9f), as \u00NN;
//   the direction controls U+200E, U+200F, U+202A-U+202E and U+2066-U+2069
//   as \uNNNN, so that a label cannot reverse the text shown after it;
//   a byte that is not part of well-formed UTF-8 as \xNN;
//   a backslash stays a backslash; everything else is kept as it is.
// Examples: printable("a\x1b]0;t\a") -> "a\\x1b]0;t\\x07",
//           printable("caf\xc3\xa9") -> "caf\xc3\xa9" (unchanged),
//           printable("a\xe2\x80\xaeb") -> "a\\u202eb".
std::string printable(std::string_view text);

}  // namespace permut
