// permut: is a cumulative meta-analysis of odds ratios stable?
#include "driver/permut.h"

int main() {
  permut::start_up();
  permut::PERMUT();
  return 0;
}
