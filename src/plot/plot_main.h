// The permut-plot command: permut-plot TRANSCRIPT PICTURE
//
// Reads a saved console transcript of permut (the file, or standard input when
// TRANSCRIPT is "-") and draws it into PICTURE, SVG when the name ends in .svg
// and PNG otherwise. Notes on missing tables go to standard error.
#pragma once

namespace permut::plot {

// Exit statuses of permut-plot.
enum ExitStatus : int {
  EXIT_DRAWN = 0,          // the picture was written (perhaps with notes)
  EXIT_NOT_DRAWN = 1,      // nothing to draw, gnuplot failed, or the picture could not be written
  EXIT_BAD_INPUT = 2,      // usage error, or the file is not a transcript of permut
};

// The whole command. The gnuplot program is "gnuplot" from PATH unless the
// environment variable PERMUT_PLOT_GNUPLOT names another.
int plot_main(int argc, char** argv);

}  // namespace permut::plot
