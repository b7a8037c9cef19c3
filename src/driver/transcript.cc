/*
 * Writes the transcript's tables and run records from the arrays in ProgramData. The table
 * functions build each record field by field in the ListWriter and close it with end_record.
 * RunRecords instead hands the writer finished bytes, and keeps its last record between calls so
 * that consecutive runs need only a digit update.
 */
#include "driver/transcript.h"

#include <cstdint>
#include <string>

#include "engine_core/numeric.h"
#include "textio/list_writer.h"
#include "transcript_layout/transcript_text.h"

namespace permut {
namespace {

void blank_record(ListWriter& out) {
  out.put_text(" ");
  out.end_record();
}

}  // namespace

void print_pooled_table(ListWriter& out, const ProgramData& d) {
  out.put_text(transcript::POOLED_HEADER);
  out.end_record();
  for (std::int32_t j = 1; j <= d.NSTEPS; ++j) {
    out.put_integer(j);
    out.put_real(d.POOLED(j));
    out.end_record();
  }
  blank_record(out);
}

void print_stability_table(ListWriter& out, const ProgramData& d) {
  out.put_text(transcript::STABILITY_HEADER);
  out.end_record();
  const std::int32_t L = ratio_steps(d);
  for (std::int32_t j = 1; j <= L; ++j) {
    out.put_real(d.CHANGEOR(j));
    // Divided in double and rounded to float once. With no ratio steps the loop body never runs,
    // so CUMW(0) is not read.
    out.put_real(static_cast<float>(static_cast<double>(d.CUMW(j)) / static_cast<double>(d.CUMW(L))));
    out.put_real(d.ZOBS(j));
    out.end_record();
  }
  blank_record(out);
}

void print_run(ListWriter& out, std::int64_t run) {
  out.put_text(transcript::RUN_LABEL);
  out.put_integer(static_cast<std::int32_t>(run));
  out.end_record();
}

void RunRecords::print(std::int64_t run) {
  // Only the direct successor of a positive run is counted up; a first call, a gap or a repeat
  // lays the record out afresh.
  if (last_ >= 1 && run == last_ + 1 && run <= INT32_MAX) {
    // A positive 32-bit number has at most 10 digits: a blank of the field
    // is always left for a carry.
    int at = LAST_DIGIT;
    while (record_[at] == '9') record_[at--] = '0';
    // From 199, both nines become 0 and the 1 becomes 2; from 99, the blank before the digits
    // becomes 1.
    record_[at] = record_[at] == ' ' ? '1' : static_cast<char>(record_[at] + 1);
  } else {
    static_assert(transcript::RUN_LABEL.size() == 4);
    record_[0] = ' ';  // the record's leading blank, before its first text
    transcript::RUN_LABEL.copy(record_ + 1, 4);
    const std::string field = format_integer(static_cast<std::int32_t>(run));
    field.copy(record_ + 5, INTEGER_WIDTH);
    record_[LAST_DIGIT + 1] = '\r';
    record_[LAST_DIGIT + 2] = '\n';
  }
  last_ = run;
  out_.write_record(record_, sizeof record_);
}

void print_significance(ListWriter& out, const ProgramData& d) {
  blank_record(out);
  const std::int32_t L = ratio_steps(d);
  for (std::int32_t j = 1; j <= L; ++j) {
    // A NaN compares false here and gets no row.
    if (d.EXCEED(j) >= SIGNIFICANCE_LEVEL) {
      out.put_integer(j);
      out.put_real(d.ZOBS(j));
      out.put_text(transcript::SIG_LABEL);
      out.put_real(d.EXCEED(j));
      out.end_record();
    }
  }
}

}  // namespace permut
