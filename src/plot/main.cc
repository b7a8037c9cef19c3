// permut-plot: draws a saved console transcript of permut.
#include "files/termination.h"
#include "plot/plot_main.h"

int main(int argc, char** argv) {
  // An interrupt or a termination request removes the picture's temporary,
  // then ends the tool as it would have anyway.
  permut::files::end_by_events_after_cleanup();
  return permut::plot::plot_main(argc, argv);
}
