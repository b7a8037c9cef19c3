#include "driver/message.h"

#include <string>

#include "core/platform.h"
#include "core/printable.h"

namespace permut {

void say(std::string_view text) {
  const std::string line = "permut: " + printable(text) + "\n";
  int ignored = 0;
  platform::write_all(2, line.data(), line.size(), ignored);
}

}  // namespace permut
