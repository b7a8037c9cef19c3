// permut: is a cumulative meta-analysis of odds ratios stable?
#include "driver/options.h"

int main(int argc, char** argv) { return permut::permut_main(argc, argv); }
