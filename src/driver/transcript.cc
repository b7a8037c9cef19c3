#include "driver/transcript.h"

#include "core/numeric.h"
#include "textio/list_writer.h"
#include "textio/transcript_text.h"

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

void print_significance(ListWriter& out, const ProgramData& d) {
  blank_record(out);
  const std::int32_t L = ratio_steps(d);
  for (std::int32_t j = 1; j <= L; ++j) {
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
