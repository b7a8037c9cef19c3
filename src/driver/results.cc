#include "driver/results.h"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "core/fatal.h"
#include "core/numeric.h"
#include "core/platform.h"

namespace permut {
namespace {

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

void report(const std::string& path, int os_error) {
  const std::string reason = os_error ? platform::system_error_text(os_error) : "the system took no data";
  const std::string line = "permut: cannot write the results file " + platform::full_path(path) + ": " + reason + "\n";
  int ignored = 0;
  platform::write_all(2, line.data(), line.size(), ignored);
}

}  // namespace

std::string results_csv(const ProgramData& d, const ObservedSteps& observed) {
  return results_csv(engine::step_figures(d, observed), d.NRUNS);
}

std::string results_csv(const std::vector<engine::Step>& steps, std::int32_t runs) {
  std::string text = HEADER;
  // A value that does not exist for a step is an empty field.
  const auto put_optional = [](std::string& row, const auto& value) {
    row += ',';
    if (value) {
      if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, float>)
        put_float(row, *value);
      else
        put_int(row, *value);
    }
  };
  for (const engine::Step& s : steps) {
    std::string row;
    put_int(row, s.step);
    row += ',';
    put_int(row, s.studies);
    row += ',';
    put_int(row, s.subjects);
    for (const float x : {s.pooled_or, s.ci_lower, s.ci_upper, s.tau2, s.q}) {
      row += ',';
      put_float(row, x);
    }
    row += ',';
    put_int(row, s.df);
    put_optional(row, s.i2);
    put_optional(row, s.change_or);
    put_optional(row, s.rel_weight);
    put_optional(row, s.zobs);
    put_optional(row, s.exceedances);
    row += ',';
    put_int(row, runs);
    put_optional(row, s.p_value);
    text += row + '\n';
  }
  return text;
}

bool write_results_file(const std::string& path, const std::string& text) {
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
    report(path, error);
    return false;
  }
  const bool written = platform::write_all(fd, text.data(), text.size(), error) == text.size();
  if (!platform::finish_file(fd, error) || !written) {
    platform::remove_file(temporary.c_str());
    remove_on_interrupt(nullptr);
    report(path, error);
    return false;
  }
  // From the rename on, the run is complete: the interrupts wait until the
  // process has ended.
  platform::hold_console_events(true);
  if (!platform::replace_file(temporary, path, error)) {
    platform::remove_file(temporary.c_str());
    remove_on_interrupt(nullptr);
    platform::hold_console_events(false);
    report(path, error);
    return false;
  }
  remove_on_interrupt(nullptr);
  return true;
}

}  // namespace permut
