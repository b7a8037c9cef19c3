// permut-prepare: the input files of permut from a CSV table of studies.
#include "files/termination.h"
#include "prepare/prepare_main.h"

int main(int argc, char** argv) {
  // An interrupt or a termination request removes what the file layer was
  // writing, then ends the tool as it would have anyway.
  permut::files::end_by_events_after_cleanup();
  return permut::prepare::prepare_main(argc, argv);
}
