// permut-prepare: the input files of permut from a CSV table of studies.
#include "prepare/prepare_main.h"

int main(int argc, char** argv) { return permut::prepare::prepare_main(argc, argv); }
