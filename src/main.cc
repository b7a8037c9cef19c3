// permut: is a cumulative meta-analysis of odds ratios stable?
#include <new>

#include "core/fatal.h"
#include "driver/options.h"

int main(int argc, char** argv) {
  try {
    return permut::permut_main(argc, argv);
  } catch (const std::bad_alloc&) {
    // An allocation failure that did not go through the new handler.
    permut::out_of_memory();
  }
}
