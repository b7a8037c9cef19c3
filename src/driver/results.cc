#include "driver/results.h"

#include <charconv>
#include <cmath>

#include "driver/permut.h"
#include "meta/meta.h"
#include "core/fatal.h"
#include "core/numeric.h"
#include "core/platform.h"
#include "core/printable.h"
#include "files/output.h"

namespace permut {
namespace {

constexpr double Z_975 = 1.959964;  // two-sided 95 % normal quantile

// The shortest decimal text that reads back as the same float; infinities and
// NaN as R and Python read them.
void put_float(std::string& row, float x) {
  if (std::isnan(x)) {
    row += "NaN";
  } else if (std::isinf(x)) {
    row += x > 0 ? "Inf" : "-Inf";
  } else {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
    row.append(buf, end);
  }
}

template <typename Int>
void put_int(std::string& row, Int n) {
  row += std::to_string(n);
}

const char* const HEADER =
    "step,studies,subjects,pooled_or,ci_lower,ci_upper,tau2,q,df,i2,"
    "change_or,rel_weight,zobs,exceedances,runs,p_value\n";

}  // namespace

void observe_steps(std::int32_t NSTEPS, const RealArray& YEARSTEP, const MetaWorkspace& meta,
                   ObservedSteps& observed) {
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    observed.K(j) = to_int32(static_cast<double>(YEARSTEP(j)));
    observed.TAU2(j) = meta.TAU2(j);
    observed.QSTAT(j) = meta.QSTAT(j);
    observed.SUMWR(j) = meta.SUMWR(j);
  }
}

std::string results_csv(const ProgramData& d, const ObservedSteps& s) {
  std::string text = HEADER;
  const auto L = to_int32(static_cast<double>(d.NRATIOS));
  for (std::int32_t j = 1; j <= d.NSTEPS; ++j) {
    std::string row;
    const std::int32_t df = wrap_sub(s.K(j), 1);
    const double q = static_cast<double>(s.QSTAT(j));
    const double se = std::sqrt(1.0 / static_cast<double>(s.SUMWR(j)));
    const double log_pooled = std::log(static_cast<double>(d.POOLED(j)));
    const float lower = static_cast<float>(std::exp(log_pooled - Z_975 * se));
    const float upper = static_cast<float>(std::exp(log_pooled + Z_975 * se));
    // With Q = 0 (identical studies) the share is 0, from (0 - df) / 0 = -infinity.
    const float i2 = std::isnan(q) ? NAN : static_cast<float>(std::fmax(0.0, (q - df) / q));
    put_int(row, j);
    row += ',';
    put_int(row, s.K(j));
    row += ',';
    put_int(row, d.CUMSUBJ(j));
    for (const float x : {d.POOLED(j), lower, upper, s.TAU2(j), s.QSTAT(j)}) {
      row += ',';
      put_float(row, x);
    }
    row += ',';
    put_int(row, df);
    row += ',';
    // A step of one study has no degrees of freedom, so no share of
    // heterogeneity: its Q is a rounding residue, and 1 would be nonsense.
    if (df >= 1) put_float(row, i2);
    if (j <= L) {
      const float rel_weight = static_cast<float>(static_cast<double>(d.CUMW(j)) / static_cast<double>(d.CUMW(L)));
      for (const float x : {d.CHANGEOR(j), rel_weight, d.ZOBS(j)}) {
        row += ',';
        put_float(row, x);
      }
      row += ',';
      put_int(row, d.exceed_count(j));
      row += ',';
      put_int(row, d.NRUNS);
      row += ',';
      // Without runs there is no p-value.
      if (d.NRUNS > 0) put_float(row, d.EXCEED(j));
    } else {
      // The last step has no change ratio, so none of what is built on it.
      row += ",,,,,";
      put_int(row, d.NRUNS);
      row += ',';
    }
    text += row + '\n';
  }
  return text;
}

std::string results_file_refusal(const std::string& path) {
  const files::Destination d = files::examine_destination(path);
  if (!d.refusal.empty()) return d.refusal;
  // A file the run reads from or writes its transcript to would be lost.
  if (d.way == files::Way::Replace && d.exists) {
    if (platform::same_file_as_descriptor(d.path, 1))
      return "it is the file standard output goes to, and the transcript would be lost";
    if (platform::same_file_as_descriptor(d.path, 0)) return "it is the file standard input comes from";
  }
  return "";
}

void report_results_failure(const std::string& path, const std::string& reason) {
  const std::string line = "permut: cannot write the results file " + printable(platform::full_path(path)) + ": " +
                           reason + "\n";
  int ignored = 0;
  platform::write_all(2, line.data(), line.size(), ignored);
}

bool write_results_file(const std::string& path, const std::string& text) {
  files::OutputFile out;
  if (!out.open(path) || !out.write(text)) {
    report_results_failure(path, out.failure());
    return false;
  }
  // From the rename on, the run is complete: the interrupts wait until the
  // process has ended.
  platform::hold_console_events(true);
  if (!out.commit()) {
    platform::hold_console_events(false);
    report_results_failure(path, out.failure());
    return false;
  }
  return true;
}

}  // namespace permut
