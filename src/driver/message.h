// permut's messages on standard error: every one goes through say(), which
// escapes control characters, so that a file name, a folder or an argument
// from the user cannot reach the terminal as an escape sequence.
#pragma once

#include <string_view>

namespace permut {

// Writes "permut: " + printable(text) + "\n" to standard error in one write.
// Example: say("unknown option '--x\x1b[31m'") writes
//          "permut: unknown option '--x\\x1b[31m'\n".
void say(std::string_view text);

}  // namespace permut
