// permut: is a cumulative meta-analysis of odds ratios stable?
#include <new>

#include "core/fatal.h"
#include "driver/options.h"
#include "driver/permut.h"

namespace {

// Runs before the other static initialisers of the program, some of which
// (the option parser's) allocate: a failed allocation there is reported too,
// and the standard descriptors are secured before anything can be opened.
struct BeginProcess {
  BeginProcess() { permut::begin_process(); }
};
[[gnu::init_priority(101)]] const BeginProcess begin_process_first;

}  // namespace

int main(int argc, char** argv) {
  try {
    return permut::permut_main(argc, argv);
  } catch (const std::bad_alloc&) {
    // An allocation failure that did not go through the new handler.
    permut::out_of_memory();
  }
}
