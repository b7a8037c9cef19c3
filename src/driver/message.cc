/*
 * Builds the whole escaped line first, then passes it on in one call.
 */
#include "driver/message.h"

#include <string>

#include "platform/platform.h"
#include "printable/printable.h"

namespace permut {

void say(std::string_view text) {
  const std::string line = "permut: " + printable(text) + "\n";
  // Never read afterwards, so callers do not learn of a failed write.
  int ignored = 0;
  platform::write_all(2, line.data(), line.size(), ignored);
}

}  // namespace permut
