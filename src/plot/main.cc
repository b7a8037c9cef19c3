// permut-plot: draws a saved console transcript of permut.
#include "plot/plot_main.h"

int main(int argc, char** argv) { return permut::plot::plot_main(argc, argv); }
