// The permut-plot command: permut-plot TRANSCRIPT PICTURE
//
// Reads a saved console transcript of permut (the file, or standard input when
// TRANSCRIPT is "-") and draws it into PICTURE, SVG when the name ends in .svg
// and PNG otherwise. Notes on missing tables go to standard error.
#pragma once

#include "exit_status/exit_status.h"  // plot::ExitStatus

namespace permut::plot {

// The whole command. The gnuplot program is "gnuplot" from PATH unless the
// environment variable PERMUT_PLOT_GNUPLOT names another.
int plot_main(int argc, char** argv);

}  // namespace permut::plot
