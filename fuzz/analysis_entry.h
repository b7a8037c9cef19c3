// Fuzz entry for the whole analysis on fuzzed but well-formed data sets.
//
// The bytes choose the three counts, a seed for the permutation stream, and
// every value of the four data files: typical values, boundary values (0, -0,
// subnormal, huge, the limits of EXP) or raw float bits. The files are written
// as text into a private directory and read by the driver's own file reading;
// then the observed analysis, its tables, at most three permutation runs and
// the significance report run as in the program. Every outcome must be a
// normal end or one of the listed stops (math errors 6201-6203, array bounds
// 161, the permutation library's terminal error); the values read must be the
// values written, and the output must be whole CR LF records. The library
// entry, given the same values and seed, must stop where the program stops,
// with the same condition, or give the same pooled odds ratios and counts.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/permut.h"
#include "engine/analysis.h"
#include "fuzz_support.h"
#include "meta/meta.h"
#include "random/permute.h"
#include "stability/runs.h"
#include "textio/list_writer.h"
#include "engine_core/numeric.h"

namespace permut::fuzzing {

inline constexpr const char* DATA_FILES[] = {"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt"};

// A data set as the bytes describe it.
struct DataSet {
  std::int32_t nstudies = 0, nsteps = 0, nruns = 0;
  std::int32_t seed = 2;
  std::vector<float> odds, variances, years;
  std::vector<std::int32_t> subjects;
  std::string separator = "\n";
};

inline float fuzzed_real(Bytes& b) {
  static constexpr float SPECIAL[] = {
      0.0f,  -0.0f, 1.0f,    -1.0f,    0x1p-149f, 0x1p-126f, 1e-30f,    1e-10f,
      1e10f, 1e30f, FLT_MAX, -FLT_MAX, 0.5f,      2.0f,      88.72284f, 709.7827f,
  };
  const std::uint8_t kind = b.byte();
  if (kind < 160) return static_cast<float>(b.byte() + 1) / 64.0f;
  if (kind < 208) return SPECIAL[kind % 16];
  const float raw = std::bit_cast<float>(b.word());
  return std::isfinite(raw) ? raw : std::copysign(FLT_MAX, raw);  // a file holds finite values only
}

inline std::int32_t fuzzed_integer(Bytes& b) {
  static constexpr std::int32_t SPECIAL[] = {0, -1, 1, INT_MAX, INT_MIN, 1000000000, 2147483000, -5};
  const std::uint8_t kind = b.byte();
  if (kind < 160) return b.byte() * 10;
  if (kind < 208) return SPECIAL[kind % 8];
  return static_cast<std::int32_t>(b.word());
}

// A step boundary: mostly a whole number of studies (growing, or anywhere up
// to a little beyond the study count), sometimes fractional, a boundary value
// or raw bits.
inline float fuzzed_year(Bytes& b, float previous, std::int32_t nstudies) {
  static constexpr float SPECIAL[] = {0.0f, -1.0f, -0.5f, 100.0f, 101.0f, 1e9f, 3e9f, 2.9999f};
  const std::uint8_t kind = b.byte();
  const int span = (nstudies < 1 ? 1 : nstudies > MAXDIM ? MAXDIM : nstudies) + 3;
  if (kind < 96) return previous + static_cast<float>(b.byte() % 4);
  if (kind < 128) return static_cast<float>(b.byte() % span);
  if (kind < 176) return static_cast<float>(b.byte() % span) + static_cast<float>(b.byte()) / 256.0f;
  if (kind < 208) return SPECIAL[kind % 8];
  const float raw = std::bit_cast<float>(b.word());
  return std::isfinite(raw) ? raw : 0.0f;
}

inline std::int32_t fuzzed_count(Bytes& b, std::int32_t typical_from) {
  static constexpr std::int32_t SPECIAL[] = {0, -1, 1, 2, 100, 101, INT_MAX, INT_MIN};
  const std::uint8_t k = b.byte();
  return k < 224 ? typical_from + k % 100 : SPECIAL[k % 8];
}

inline DataSet decode_data_set(const std::uint8_t* data, std::size_t size) {
  Bytes b(data, size);
  DataSet s;
  s.nstudies = fuzzed_count(b, 1);
  s.nsteps = fuzzed_count(b, 1);
  const std::uint8_t runs = b.byte();
  s.nruns = runs >= 252 ? -1 : runs % 4;
  s.seed = static_cast<std::int32_t>(2 + b.word() % 2147483000u);  // never 0 (continue) or 1 (restart)
  static const char* SEPARATORS[] = {"\n", " ", ",", "\r\n", "\t", " , ", "\n\n  ", "\r\n,"};
  s.separator = SEPARATORS[b.byte() % 8];
  const int nstudies = s.nstudies < 0 ? 0 : s.nstudies > MAXDIM ? MAXDIM : s.nstudies;
  const int nsteps = s.nsteps < 0 ? 0 : s.nsteps > MAXDIM ? MAXDIM : s.nsteps;
  for (int i = 0; i < nstudies; ++i) {
    s.odds.push_back(fuzzed_real(b));
    s.variances.push_back(fuzzed_real(b));
    s.subjects.push_back(fuzzed_integer(b));
  }
  float year = 0.0f;
  for (int j = 0; j < nsteps; ++j) s.years.push_back(year = fuzzed_year(b, year, s.nstudies));
  return s;
}

// The file text of a list: "%.9g" gives back every float exactly.
template <typename T>
std::string list_text(const std::vector<T>& values, const std::string& separator) {
  std::string text;
  char field[32];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if constexpr (std::is_same_v<T, float>)
      std::snprintf(field, sizeof field, "%.9g", static_cast<double>(values[i]));
    else
      std::snprintf(field, sizeof field, "%d", values[i]);
    if (i > 0) text += separator;
    text += field;
  }
  return text + "\n";  // at least one line, even for no values
}

// A private directory for the data files, removed when the process ends.
class DataDirectory {
 public:
  static DataDirectory& instance() {
    static DataDirectory dir;
    return dir;
  }
  const std::string& path() const { return path_; }
  void write(const char* name, const std::string& text) const {
    std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write the fuzz data directory");
  }
  ~DataDirectory() {
    for (const char* name : DATA_FILES) ::unlink((path_ + "/" + name).c_str());
    ::rmdir(path_.c_str());
  }

 private:
  DataDirectory() {
    // Memory-backed when possible: the files are rewritten for every input.
    const char* tmp = std::getenv("TMPDIR");
    const char* base = tmp && *tmp ? tmp : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = std::string(base) + "/permut-fuzz-XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  std::string path_;
};

// Runs `work` with the data directory as working directory.
template <typename Work>
void in_data_directory(Work work) {
  const int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (back < 0 || ::chdir(DataDirectory::instance().path().c_str()) != 0)
    throw std::runtime_error("cannot enter the fuzz data directory");
  try {
    work();
  } catch (...) {
    (void)::fchdir(back);
    ::close(back);
    throw;
  }
  (void)::fchdir(back);
  ::close(back);
}

// Checks that `output` is whole records: each ends with CR LF, holds no other
// CR or LF, and fits the record width. Returns the number of records, or -1.
inline int count_records(const std::string& output, int& run_records) {
  int records = 0;
  run_records = 0;
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = output.find("\r\n", at);
    if (end == std::string::npos) return -1;
    const std::string record = output.substr(at, end - at);
    if (record.find_first_of("\r\n") != std::string::npos || record.size() > RECORD_WIDTH) return -1;
    if (record.rfind(" run=", 0) == 0) ++run_records;
    ++records;
    at = end + 2;
  }
  return records;
}

// Runs one input; returns "" when all is well, else what went wrong.
inline std::string check_analysis(const std::uint8_t* data, std::size_t size) {
  static const bool settings = (establish_numeric_settings(), true);
  (void)settings;
  const DataSet s = decode_data_set(data, size);
  const DataDirectory& dir = DataDirectory::instance();
  dir.write("OR.txt", list_text(s.odds, s.separator));
  dir.write("VAR.txt", list_text(s.variances, s.separator));
  dir.write("NoSubjects.txt", list_text(s.subjects, s.separator));
  dir.write("YearStep.txt", list_text(s.years, s.separator));

  ClockDraw stream;
  (void)stream.draw(s.seed);

  ProgramData d;
  d.NSTUDIES = s.nstudies;
  d.NSTEPS = s.nsteps;
  d.NRUNS = s.nruns;
  d.NRATIOS = static_cast<float>(wrap_sub(d.NSTEPS, 1));

  const StopsAsExceptions hook;
  try {
    in_data_directory([&] { read_input_files(d); });
  } catch (const Stop& stop) {
    // Only a count beyond the arrays may stop the reading of well-formed files.
    if (stop.report.condition == 161 && (s.nstudies > MAXDIM || s.nsteps > MAXDIM)) return "";
    return "the data files did not read: " + stop.report.text;
  }
  for (std::size_t i = 0; i < s.odds.size(); ++i) {
    const int k = static_cast<int>(i) + 1;
    if (std::bit_cast<std::uint32_t>(d.OR(k)) != std::bit_cast<std::uint32_t>(s.odds[i]) ||
        std::bit_cast<std::uint32_t>(d.VAR(k)) != std::bit_cast<std::uint32_t>(s.variances[i]) ||
        d.NSUBJ(k) != s.subjects[i])
      return "study " + std::to_string(k) + " read back differently";
  }
  for (std::size_t j = 0; j < s.years.size(); ++j)
    if (std::bit_cast<std::uint32_t>(d.YEARSTEP(static_cast<int>(j) + 1)) != std::bit_cast<std::uint32_t>(s.years[j]))
      return "step " + std::to_string(j + 1) + " read back differently";

  const MemoryFile output("");
  ListWriter out(output.fd());
  bool stopped = false;
  int condition = 0;
  try {
    analyse(out, d, stream);
  } catch (const Stop& stop) {
    const StopReport& r = stop.report;
    stopped = true;
    condition = r.condition;
    switch (r.condition) {
      case 6201:
      case 6202:
      case 6203:
        if (r.exit_status != EXIT_MATH_ERROR) return "math error with exit status " + std::to_string(r.exit_status);
        break;
      case 161:
        if (r.exit_status != 161) return "array bounds with exit status " + std::to_string(r.exit_status);
        break;
      case 0:  // the permutation library's terminal error, for fewer than one study
        if (r.exit_status != EXIT_TERMINAL_ERROR || s.nstudies >= 1) return "unexpected terminal error";
        break;
      default:
        return "unexpected stop: " + r.text;
    }
  }
  int run_records = 0;
  if (count_records(output.content(), run_records) < 0) return "output is not whole CR LF records";
  if (run_records > (s.nruns > 0 ? s.nruns : 0)) return "more run records than runs";

  // The library takes the counts from its vectors and a seed in 1..2147483646
  // (a reseed, as every other flag than 0 and 1 is).
  if (s.nstudies < 0 || s.nstudies > MAXDIM || s.nsteps < 0 || s.nsteps > MAXDIM || s.seed < 2 || s.seed > 2147483646)
    return "";
  const engine::Result r = engine::analyse({.odds_ratio = s.odds,
                                            .variance = s.variances,
                                            .subjects = s.subjects,
                                            .year_step = s.years,
                                            .runs = s.nruns,
                                            .seed = s.seed});
  if (r.stop.has_value() != stopped) return "the library entry and the program disagree on whether they stop";
  if (r.stop) {
    if (r.stop->condition != condition) return "the library entry stops with another condition";
    if (r.stop->run != run_records) return "the library entry stops in another run";
    return "";
  }
  if (r.steps.size() != static_cast<std::size_t>(s.nsteps)) return "the library entry gives another number of steps";
  for (const engine::Step& step : r.steps) {
    if (std::bit_cast<std::uint32_t>(step.pooled_or) != std::bit_cast<std::uint32_t>(d.POOLED(step.step)) ||
        (step.exceedances && *step.exceedances != d.exceed_count(step.step)))
      return "the library entry gives other figures at step " + std::to_string(step.step);
  }
  return "";
}

}  // namespace permut::fuzzing
