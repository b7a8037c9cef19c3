#include "driver/results.h"

#include <charconv>
#include <cmath>

#include "driver/permut.h"
#include "meta/meta.h"
#include "stability/family_wise.h"
#include "core/fatal.h"
#include "core/numeric.h"
#include "core/platform.h"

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
    "change_or,rel_weight,zobs,exceedances,runs,p_value,p_se,p_adjusted,stable\n";

void report(const std::string& path, std::string_view what, int os_error) {
  const std::string reason = os_error ? platform::system_error_text(os_error) : "the system took no data";
  const std::string line =
      "permut: cannot write the " + std::string(what) + " " + platform::full_path(path) + ": " + reason + "\n";
  int ignored = 0;
  platform::write_all(2, line.data(), line.size(), ignored);
}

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

StepLimits confidence_limits(const ProgramData& d, const ObservedSteps& s, std::int32_t j) {
  const double se = std::sqrt(1.0 / static_cast<double>(s.SUMWR(j)));
  const double log_pooled = std::log(static_cast<double>(d.POOLED(j)));
  return {static_cast<float>(std::exp(log_pooled - Z_975 * se)), static_cast<float>(std::exp(log_pooled + Z_975 * se))};
}

float monte_carlo_error(const ProgramData& d, std::int32_t j) {
  const double p = static_cast<double>(d.EXCEED(j));
  return static_cast<float>(std::sqrt(p * (1.0 - p) / static_cast<double>(d.NRUNS)));
}

std::string results_csv(const ProgramData& d, const ObservedSteps& s) {
  std::string text = HEADER;
  const auto L = to_int32(static_cast<double>(d.NRATIOS));
  const bool adjusted = d.NRUNS > 0 && s.p_adjusted.size() == static_cast<std::size_t>(L);
  const std::int32_t first_stable = adjusted ? family_wise_stable_step(s.p_adjusted) : 0;
  for (std::int32_t j = 1; j <= d.NSTEPS; ++j) {
    std::string row;
    const std::int32_t df = wrap_sub(s.K(j), 1);
    const double q = static_cast<double>(s.QSTAT(j));
    const auto [lower, upper] = confidence_limits(d, s, j);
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
      // Without runs there is no p-value, nor anything built on it.
      if (d.NRUNS > 0) put_float(row, d.EXCEED(j));
      row += ',';
      if (d.NRUNS > 0) put_float(row, monte_carlo_error(d, j));
      row += ',';
      if (adjusted) put_float(row, s.p_adjusted[static_cast<std::size_t>(j - 1)]);
      row += ',';
      if (adjusted) row += j >= first_stable ? '1' : '0';
    } else {
      // The last step has no change ratio, so none of what is built on it.
      row += ",,,,,";
      put_int(row, d.NRUNS);
      row += ",,,,";
    }
    text += row + '\n';
  }
  return text;
}

bool write_results_file(const std::string& path, const std::string& text, std::string_view what) {
  // A temporary name beside the file, so that the rename stays within one
  // file system; a file of that name (left by a killed run, or another run's)
  // is never touched.
  std::string temporary;
  int fd = -1;
  int error = 0;
  bool exists = true;
  for (int attempt = 1; attempt <= 100 && exists; ++attempt) {
    temporary = path + ".tmp" + std::to_string(attempt);
    // Created and registered for removal in one step as far as an interrupt sees.
    platform::hold_console_events(true);
    fd = platform::create_new_file(temporary, exists, error);
    if (fd >= 0) remove_on_interrupt(temporary.c_str());
    platform::hold_console_events(false);
  }
  if (fd < 0) {
    report(path, what, error);
    return false;
  }
  const bool written = platform::write_all(fd, text.data(), text.size(), error) == text.size();
  if (!platform::finish_file(fd, error) || !written) {
    platform::remove_file(temporary.c_str());
    remove_on_interrupt(nullptr);
    report(path, what, error);
    return false;
  }
  // From the rename on, the run is complete: the interrupts wait until the
  // process has ended.
  platform::hold_console_events(true);
  if (!platform::replace_file(temporary, path, error)) {
    platform::remove_file(temporary.c_str());
    remove_on_interrupt(nullptr);
    platform::hold_console_events(false);
    report(path, what, error);
    return false;
  }
  remove_on_interrupt(nullptr);
  return true;
}

}  // namespace permut
