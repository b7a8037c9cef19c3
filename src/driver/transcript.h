// The tables and the significance report of the transcript, written with the
// console writer from the arrays the analysis leaves.
#pragma once

#include <cstdint>

#include "stability/program_data.h"

namespace permut {

class ListWriter;

// "         year pooled(y)", one row per step, then the one-blank record.
void print_pooled_table(ListWriter& out, const ProgramData& d);
// "changeOR(y)      relW(y)            Zobs(y)", rows, the one-blank record.
void print_stability_table(ListWriter& out, const ProgramData& d);
// A run's "run=" record.
void print_run(ListWriter& out, std::int64_t run);

// The runs' "run=" records, the bytes of print_run: the record is laid out
// once, and when a run follows the previous one its number is counted up in
// place as ASCII digits; each record is still written at once, in its own
// write.
class RunRecords {
 public:
  explicit RunRecords(ListWriter& out) : out_(out) {}
  void print(std::int64_t run);

 private:
  // " run=", the 12-column integer field, CR LF.
  static constexpr int LAST_DIGIT = 1 + 4 + 12 - 1;
  ListWriter& out_;
  char record_[1 + 4 + 12 + 2] = {};
  std::int64_t last_ = 0;  // the run of the record held; 0 for none
};
// The one-blank record, then a "sig" row for every p-value EXCEED(j) at or
// above the significance level.
void print_significance(ListWriter& out, const ProgramData& d);

}  // namespace permut
