// Guards the fast paths of the permutation runs: whole transcripts, made with
// the plain code before any speed-up, must come out byte for byte the same,
// stops included (the message and the point in the output where it happens).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/permut.h"
#include "meta/meta.h"
#include "random/permute.h"
#include "stability/runs.h"
#include "stability/zstat.h"
#include "support/run_program.h"
#include "support/stop_capture.h"
#include "core/fatal.h"
#include "textio/list_writer.h"
#include "core/numeric.h"

// The plain path: META, ZSTAT, PERMUTE and the runs as first written, one pass
// after the other exactly in the order of the algorithm, with its own copies of
// the two generators. The program's fast paths are compared with it below.
namespace permut::reference {
namespace {

inline double d(float x) { return static_cast<double>(x); }
inline float f(double x) { return static_cast<float>(x); }

// Work arrays as a program keeps them: zero at start, then kept from call to
// call. Each whole run below starts from a fresh set, as a process would.
struct MetaWork {
  RealArray WFIX, LOGOR, WRAND;
  RealArray SUMWY, SUMW, SUMW2, FEMEAN, FESE, QSTAT, TAU2, SUMWRY, SUMWR;
};
MetaWork meta_work;

void META(const RealArray& OR, const RealArray& VAR, const RealArray& YEARSTEP, const IntArray& NSUBJ,
          RealArray& POOLED, RealArray& POOLEDSE, IntArray& CUMSUBJ, const std::int32_t& NSTUDIES,
          const std::int32_t& NSTEPS, MetaWork& w) {
  RealArray &WFIX = w.WFIX, &LOGOR = w.LOGOR, &WRAND = w.WRAND, &SUMWY = w.SUMWY, &SUMW = w.SUMW,
            &SUMW2 = w.SUMW2, &FEMEAN = w.FEMEAN, &FESE = w.FESE, &QSTAT = w.QSTAT, &TAU2 = w.TAU2,
            &SUMWRY = w.SUMWRY, &SUMWR = w.SUMWR;

  for (std::int32_t i = 1; i <= NSTUDIES; ++i) {
    WFIX(i) = f(1.0 / d(VAR(i)));
    LOGOR(i) = f(LOG(d(OR(i))));
  }
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    SUMWY(j) = 0.0f;
    SUMW(j) = 0.0f;
    SUMW2(j) = 0.0f;
    QSTAT(j) = 0.0f;
    SUMWRY(j) = 0.0f;
    SUMWR(j) = 0.0f;
  }
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    const std::int32_t K = to_int32(d(YEARSTEP(j)));
    for (std::int32_t i = 1; i <= K; ++i) {
      SUMWY(j) = f(d(LOGOR(i)) * d(WFIX(i)) + d(SUMWY(j)));
      SUMW(j) = f(d(SUMW(j)) + d(WFIX(i)));
      SUMW2(j) = f(d(WFIX(i)) * d(WFIX(i)) + d(SUMW2(j)));
    }
  }
  for (std::int32_t j = 1; j <= NSTEPS; ++j) FEMEAN(j) = f(d(SUMWY(j)) / d(SUMW(j)));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) FESE(j) = f(SQRT(1.0 / d(SUMW(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    const std::int32_t K = to_int32(d(YEARSTEP(j)));
    for (std::int32_t i = 1; i <= K; ++i) {
      const double dev = d(LOGOR(i)) - d(FEMEAN(j));
      QSTAT(j) = f(dev * dev * d(WFIX(i)) + d(QSTAT(j)));
    }
  }
  for (std::int32_t j = 1; j <= NSTEPS; ++j)
    TAU2(j) = f((d(QSTAT(j)) - (d(YEARSTEP(j)) - 1.0)) / (d(SUMW(j)) - d(SUMW2(j)) / d(SUMW(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    if (TAU2(j) < 0.0f || TAU2(j) == HUGE_VALF) TAU2(j) = 0.0f;
    if (QSTAT(j) == 0.0f) TAU2(j) = 0.0f;
  }
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    const std::int32_t K = to_int32(d(YEARSTEP(j)));
    for (std::int32_t i = 1; i <= K; ++i) {
      WRAND(i) = f(1.0 / (1.0 / d(WFIX(i)) + d(TAU2(j))));
      SUMWRY(j) = f(d(LOGOR(i)) * d(WRAND(i)) + d(SUMWRY(j)));
      SUMWR(j) = f(d(SUMWR(j)) + d(WRAND(i)));
    }
  }
  for (std::int32_t j = 1; j <= NSTEPS; ++j) POOLED(j) = f(d(SUMWRY(j)) / d(SUMWR(j)));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) POOLEDSE(j) = f(SQRT(1.0 / d(SUMWR(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) FEMEAN(j) = f(EXP(d(FEMEAN(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) FESE(j) = f(EXP(d(FESE(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) POOLED(j) = f(EXP(d(POOLED(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) POOLEDSE(j) = f(EXP(d(POOLEDSE(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) CUMSUBJ(j) = 0;
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    const std::int32_t K = to_int32(d(YEARSTEP(j)));
    for (std::int32_t i = 1; i <= K; ++i) CUMSUBJ(j) = wrap_add(NSUBJ(i), CUMSUBJ(j));
  }
}

void META(const RealArray& OR, const RealArray& VAR, const RealArray& YEARSTEP, const IntArray& NSUBJ,
          RealArray& POOLED, RealArray& POOLEDSE, IntArray& CUMSUBJ, const std::int32_t& NSTUDIES,
          const std::int32_t& NSTEPS) {
  META(OR, VAR, YEARSTEP, NSUBJ, POOLED, POOLEDSE, CUMSUBJ, NSTUDIES, NSTEPS, meta_work);
}

void ZSTAT(const RealArray& P, const IntArray& S, const float& W, RealArray& R, RealArray& C, RealArray& Z,
           const float& NRATIOS) {
  for (std::int32_t j = 1; j <= to_int32(d(NRATIOS)); ++j) R(j) = f(d(P(j + 1)) / d(P(j)));
  for (std::int32_t j = 1; j <= to_int32(d(NRATIOS)); ++j) C(j) = f(static_cast<double>(S(j)));
  const std::int32_t L = to_int32(d(NRATIOS));
  float D = f((d(R(L)) - 1.0) * (d(R(L)) - 1.0));
  Z(L) = f(d(D) * SQRT(d(C(L)) / d(W)));
  for (std::int32_t j = to_int32(d(NRATIOS) - 1.0); j >= 1; --j) {
    D = f((d(R(j)) - 1.0) * (d(R(j)) - 1.0));
    Z(j) = f(d(D) * SQRT(d(C(j)) / d(W)) + d(Z(j + 1)));
  }
}

// ClockDraw: multiplier 48271; LibraryGenerator: multiplier 16807; both mod 2^31 - 1.
std::int32_t clock_current = 1, clock_restart = 1;
float clock_draw(std::int32_t flag) {
  if (flag == 1) {
    clock_current = clock_restart;
  } else if (flag != 0) {
    clock_restart = flag;
    clock_current = flag;
  }
  clock_current = static_cast<std::int32_t>(48271 * static_cast<std::int64_t>(clock_current) % 2147483647);
  return static_cast<float>(static_cast<double>(clock_current) * 0x1p-31);
}

std::int64_t library_x = 1;
float library_uniform() {
  library_x = 16807 * library_x % 2147483647;
  return static_cast<float>(static_cast<std::uint64_t>(library_x) * 16777215u) * 0x1p-55f;
}

IntArray PERMWORK, PERMCOPY;

void RNPER(const std::int32_t& K, IntArray& perm) {
  if (K < 1) {
    const std::string message = ".  K = " + std::to_string(K) + ".  K must be greater than or equal to 1.";
    std::string first = message, rest;
    if (message.size() > 46) {
      const std::size_t cut = message.rfind(' ', 45);
      first = message.substr(0, cut);
      rest = message.substr(cut + 1);
    }
    ListWriter& out = console_writer();
    out.end_record();
    out.put_text("*** TERMINAL ERROR 1 from RNPER" + first);
    out.end_record();
    if (!rest.empty()) {
      out.put_text("***          " + rest);
      out.end_record();
    }
    stop_run(EXIT_TERMINAL_ERROR);
  }
  for (std::int32_t i = 1; i <= K; ++i) perm(i) = i;
  for (std::int32_t n = K; n >= 2; --n) {
    const float u = library_uniform();
    const auto j = static_cast<std::int32_t>(static_cast<double>(n) * static_cast<double>(u) + 1.0);
    const std::int32_t t = perm(n);
    perm(n) = perm(j);
    perm(j) = t;
  }
}

void PERMUTE(const IntArray& A, const std::int32_t& N, IntArray& B) {
  if (N > MAXDIM) bounds_failure(N);
  library_x = std::bit_cast<std::int32_t>(clock_draw(0));
  reference::RNPER(N, PERMWORK);
  reference::RNPER(N, PERMWORK);
  for (std::int32_t i = 1; i <= N; ++i) PERMCOPY(i) = PERMWORK(i);
  for (std::int32_t i = 1; i <= N; ++i) B(i) = A(PERMCOPY(i));
}

void observed_statistic(ProgramData& dd) {
  const std::int32_t L = to_int32(dd.NRATIOS);
  const float& W = (L >= 1 && L <= MAXDIM) ? dd.CUMW(L) : dd.CUMW(1);
  reference::ZSTAT(dd.POOLED, dd.CUMSUBJ, W, dd.CHANGEOR, dd.CUMW, dd.ZOBS, dd.NRATIOS);
}

void permutation_runs(ListWriter& out, ProgramData& dd) {
  for (std::int32_t j = 1; j <= to_int32(dd.NRATIOS); ++j) {
    dd.EXCEED(j) = 0.0f;
    dd.NEXCEED(j) = 0;
  }
  const float W = dd.CUMW(to_int32(dd.NRATIOS));
  for (std::int32_t r = 1; r <= dd.NRUNS; ++r) {
    out.put_text("run=");
    out.put_integer(r);
    out.end_record();
    std::int32_t s = 0;
    for (std::int32_t k = 2; k <= dd.NSTEPS; ++k) {
      dd.STEPSIZE(k) = to_int32(d(dd.YEARSTEP(k)) - d(dd.YEARSTEP(k - 1)));
      s = wrap_add(s, dd.STEPSIZE(k));
    }
    dd.STEPSIZE(1) = to_int32(d(dd.YEARSTEP(dd.NSTEPS)) - static_cast<double>(s));
    for (int c = 0; c < 10; ++c) reference::PERMUTE(dd.STEPSIZE, dd.NSTEPS, dd.PSTEPSIZE);
    dd.YEARSTEP(1) = static_cast<float>(dd.PSTEPSIZE(1));
    for (std::int32_t k = 2; k <= dd.NSTEPS; ++k)
      dd.YEARSTEP(k) = f(static_cast<double>(dd.PSTEPSIZE(k)) + d(dd.YEARSTEP(k - 1)));
    for (int c = 0; c < 10; ++c) reference::PERMUTE(dd.STUDYIDX, dd.NSTUDIES, dd.PSTUDYIDX);
    for (std::int32_t i = 1; i <= dd.NSTUDIES; ++i) {
      const std::int32_t p = dd.PSTUDYIDX(i);
      dd.POR(i) = dd.OR(p);
      dd.PVAR(i) = dd.VAR(p);
      dd.PNSUBJ(i) = dd.NSUBJ(p);
    }
    reference::META(dd.POR, dd.PVAR, dd.YEARSTEP, dd.PNSUBJ, dd.PPOOLED, dd.PPOOLEDSE, dd.PCUMSUBJ, dd.NSTUDIES, dd.NSTEPS);
    reference::ZSTAT(dd.PPOOLED, dd.PCUMSUBJ, W, dd.PCHANGEOR, dd.PCUMW, dd.ZPERM, dd.NRATIOS);
    for (std::int32_t j = 1; j <= to_int32(dd.NRATIOS); ++j)
      if (dd.ZPERM(j) >= dd.ZOBS(j)) dd.NEXCEED(j) = dd.NEXCEED(j) + 1;
  }
}

}  // namespace
}  // namespace permut::reference

// Every allocation of the test binary is counted. (GCC sees malloc behind
// this operator new and free behind this delete, and would call them a
// mismatch once both are inlined into one caller.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<long> allocations{0};
}  // namespace
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace permut::testing {
namespace {

const std::string kData = source_dir() + "/tests/data";
const std::string kBcg = source_dir() + "/examples/bcg";
const std::string kGolden = source_dir() + "/tests/driver/golden";
const std::string kNoon = "2026-01-01 12:00:00";

// The report up to the traceback's column titles, whose lines name source lines.
std::string report_head(const std::string& err) { return err.substr(0, err.find("Image")); }

// --- The program against the plain path, in process --------------------------

struct DataSet {
  std::int32_t NSTUDIES = 0, NSTEPS = 0, NRUNS = 0;
  float OR[MAXDIM] = {}, VAR[MAXDIM] = {}, YEARSTEP[MAXDIM] = {};
  std::int32_t NSUBJ[MAXDIM] = {};
};

// Everything a run shows: the records, the stop, and (after a normal end) the
// bits of every array a later phase or a next run could read.
struct Outcome {
  std::string out;
  int exit_status = -1;
  std::string report;
  std::uint32_t next_draw = 0;  // where the clock stream stands afterwards
  std::vector<std::uint32_t> bits;
  bool operator==(const Outcome&) const = default;
};

void add_bits(std::vector<std::uint32_t>& v, const RealArray& a) {
  for (int i = 1; i <= MAXDIM; ++i) v.push_back(std::bit_cast<std::uint32_t>(a(i)));
}
void add_bits(std::vector<std::uint32_t>& v, const IntArray& a) {
  for (int i = 1; i <= MAXDIM; ++i) v.push_back(static_cast<std::uint32_t>(a(i)));
}

enum class Path { Program, Reference };

// The driver's phases from the observed META call on, standard output caught
// in a file (the permutation library's terminal error writes there too).
Outcome whole_run(Path path, const DataSet& s, std::int32_t clock_flag, bool runs_only = false) {
  const bool program = path == Path::Program;
  auto data = std::make_unique<ProgramData>();
  ProgramData& dd = *data;
  dd.NSTUDIES = s.NSTUDIES;
  dd.NSTEPS = s.NSTEPS;
  dd.NRUNS = s.NRUNS;
  dd.NRATIOS = static_cast<float>(wrap_sub(s.NSTEPS, 1));
  for (int i = 1; i <= MAXDIM; ++i) {
    dd.OR(i) = s.OR[i - 1];
    dd.VAR(i) = s.VAR[i - 1];
    dd.NSUBJ(i) = s.NSUBJ[i - 1];
    dd.YEARSTEP(i) = s.YEARSTEP[i - 1];
    if (i <= s.NSTUDIES) dd.STUDYIDX(i) = i;
  }
  if (program) {
    ClockDraw::instance().draw(clock_flag);
  } else {
    reference::clock_draw(clock_flag);
    reference::meta_work = {};
  }

  Outcome o;
  TempDir dir;
  const int file = ::open((dir.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int saved = ::dup(1);
  ::dup2(file, 1);
  {
    CaptureStops stops;
    try {
      ListWriter& out = console_writer();
      if (runs_only) {
        // Observed results that stop nothing: the runs start on their own.
        dd.CUMW(std::max(1, std::min(MAXDIM, to_int32(dd.NRATIOS)))) = 1.0f;
      } else if (program) {
        MetaWorkspace work;
        META(dd.OR, dd.VAR, dd.YEARSTEP, dd.NSUBJ, dd.POOLED, dd.POOLEDSE, dd.CUMSUBJ, dd.NSTUDIES, dd.NSTEPS, work);
      } else {
        reference::META(dd.OR, dd.VAR, dd.YEARSTEP, dd.NSUBJ, dd.POOLED, dd.POOLEDSE, dd.CUMSUBJ, dd.NSTUDIES,
                        dd.NSTEPS);
      }
      if (!runs_only) {
        print_pooled_table(out, dd);
        if (program) {
          observed_statistic(dd);
        } else {
          reference::observed_statistic(dd);
        }
        print_stability_table(out, dd);
      }
      if (program) {
        permutation_runs(out, dd);
      } else {
        reference::permutation_runs(out, dd);
      }
      significance_report(out, dd);
      o.exit_status = 0;
    } catch (const Stopped& e) {
      o.exit_status = e.report.exit_status;
      o.report = report_head(e.report.text);
    }
  }
  ::dup2(saved, 1);
  ::close(saved);
  ::close(file);
  o.out = dir.read("out");
  o.next_draw = std::bit_cast<std::uint32_t>(program ? ClockDraw::instance().draw(0) : reference::clock_draw(0));
  if (o.exit_status == 0) {
    for (const RealArray* a : {&dd.POOLED, &dd.POOLEDSE, &dd.CHANGEOR, &dd.CUMW, &dd.ZOBS, &dd.EXCEED, &dd.YEARSTEP,
                               &dd.PPOOLED, &dd.PCHANGEOR, &dd.PCUMW, &dd.ZPERM})
      add_bits(o.bits, *a);
    for (const IntArray* a : {&dd.CUMSUBJ, &dd.PSTEPSIZE, &dd.PSTUDYIDX, &dd.PNSUBJ, &dd.PCUMSUBJ})
      add_bits(o.bits, *a);
    for (int j = 1; j <= MAXDIM; ++j) o.bits.push_back(static_cast<std::uint32_t>(dd.NEXCEED(j)));
  }
  return o;
}

void expect_same_as_reference(const DataSet& s, std::int32_t clock_flag, const std::string& what,
                              bool runs_only = false) {
  const Outcome expected = whole_run(Path::Reference, s, clock_flag, runs_only);
  const Outcome got = whole_run(Path::Program, s, clock_flag, runs_only);
  EXPECT_EQ(got.exit_status, expected.exit_status) << what;
  EXPECT_EQ(got.report, expected.report) << what;
  EXPECT_EQ(got.out, expected.out) << what;
  EXPECT_EQ(got.next_draw, expected.next_draw) << what;
  EXPECT_TRUE(got.bits == expected.bits) << what;
}

DataSet read_data_set(const std::string& dir, std::int32_t runs) {
  DataSet s;
  std::istringstream answers(read_file(dir + "/answers.txt"));
  answers >> s.NSTUDIES >> s.NSTEPS;
  s.NRUNS = runs;
  std::istringstream o(read_file(dir + "/OR.txt")), v(read_file(dir + "/VAR.txt")),
      n(read_file(dir + "/NoSubjects.txt")), y(read_file(dir + "/YearStep.txt"));
  for (int i = 0; i < MAXDIM && o >> s.OR[i] && v >> s.VAR[i] && n >> s.NSUBJ[i];) ++i;
  for (int j = 0; j < MAXDIM && y >> s.YEARSTEP[j];) ++j;
  return s;
}

TEST(Reference, RealAndCapacitySetsGiveTheSameRunsAtManyClockStates) {
  for (const std::string& set : {kData + "/capacity", kData + "/uneven", kData + "/lau1992", kBcg}) {
    const DataSet s = read_data_set(set, 40);
    for (std::int32_t flag : {2, 43202, 86401}) {
      use_baseline_lanes(flag == 86401);
      expect_same_as_reference(s, flag, set + " " + std::to_string(flag));
    }
  }
  use_baseline_lanes(false);
}

// Counts that the rearrangements refuse, met by the runs on their own: the
// first call of the first run stops, before any draw for N > 100 and after
// the draw with the library's report for N < 1.
TEST(Reference, RefusedCountsStopAtTheFirstRearrangementOfTheFirstRun) {
  struct Case {
    std::int32_t NSTUDIES, NSTEPS;
  };
  for (const Case c : {Case{0, 3}, Case{-1, 3}, Case{-2147483647, 3}, Case{101, 3}, Case{2, 101}, Case{3, 1}}) {
    DataSet s;
    s.NSTUDIES = c.NSTUDIES;
    s.NSTEPS = c.NSTEPS;
    s.NRUNS = 3;
    for (int j = 0; j < MAXDIM; ++j) s.YEARSTEP[j] = static_cast<float>(j + 1);
    expect_same_as_reference(s, 43202, std::to_string(c.NSTUDIES) + " " + std::to_string(c.NSTEPS), true);
    const Outcome o = whole_run(Path::Program, s, 43202, true);
    EXPECT_EQ(o.exit_status, c.NSTUDIES < 1 ? EXIT_TERMINAL_ERROR : 161);
    if (c.NSTUDIES < 1) {
      EXPECT_NE(o.out.find(" *** TERMINAL ERROR 1 from RNPER"), std::string::npos) << o.out;
    }
  }
}

// A random data set, clean or with one kind of trouble in it.
DataSet random_data_set(std::mt19937& g) {
  const auto uniform = [&g](double a, double b) { return std::uniform_real_distribution<double>(a, b)(g); };
  const auto chance = [&](double p) { return uniform(0, 1) < p; };
  const auto pick = [&g](int n) { return static_cast<int>(g() % static_cast<unsigned>(n)); };
  constexpr float INF = std::numeric_limits<float>::infinity();
  const float NaN = std::nanf("");

  DataSet s;
  s.NSTUDIES = 1 + pick(100);
  s.NRUNS = 1 + pick(8);
  const double spread = chance(0.3) ? 0.05 : 1.5;  // small: steps mostly without between-study variance
  for (int i = 0; i < MAXDIM; ++i) {
    s.OR[i] = static_cast<float>(std::exp(uniform(-spread, spread)));
    s.VAR[i] = static_cast<float>(uniform(0.005, 1.0));
    s.NSUBJ[i] = 10 + pick(5000);
  }
  if (chance(0.2)) {  // a block of identical studies: Q is 0 wherever they stand alone
    const int first = pick(50), length = 2 + pick(30);
    for (int i = first; i < std::min(MAXDIM, first + length); ++i) {
      s.OR[i] = s.OR[first];
      s.VAR[i] = s.VAR[first];
    }
  }
  if (chance(0.2)) {  // weight exactly 5: a lone study gives an infinite between-study variance
    s.OR[pick(s.NSTUDIES)] = 0.4f;
    s.VAR[pick(s.NSTUDIES)] = 0.2f;
  }
  if (chance(0.4)) {  // one degenerate value, anywhere in the files
    const int i = pick(MAXDIM);
    const float ors[] = {0.0f, -1.0f, NaN, INF, 1e-30f, 1e30f};
    const float vars[] = {0.0f, -0.0f, -0.05f, -1.0f, INF, -INF, NaN, 1e12f, 1e-30f, 1e30f, 3e-6f};
    const std::int32_t subjects[] = {-2000000000, 2000000000, std::numeric_limits<std::int32_t>::min(), 0};
    switch (pick(3)) {
      case 0: s.OR[i] = ors[pick(6)]; break;
      case 1: s.VAR[i] = vars[pick(11)]; break;
      default: s.NSUBJ[i] = subjects[pick(4)]; break;
    }
  }

  // Boundaries: steps of mostly 1..3 studies, sometimes up to 20, up to a last
  // boundary of at most 100 and perhaps beyond the studies.
  const int max_size = chance(0.2) ? 20 : 3;
  float b = 0.0f;
  int j = 0;
  while (j < MAXDIM && b < static_cast<float>(MAXDIM)) {
    b += static_cast<float>(1 + pick(max_size));
    s.YEARSTEP[j++] = std::min(b, static_cast<float>(MAXDIM));
    if (b > static_cast<float>(s.NSTUDIES) && chance(0.7)) break;
  }
  s.NSTEPS = j;
  if (chance(0.25)) s.YEARSTEP[pick(j)] += 0.5f;                           // fractional
  if (chance(0.1) && j > 2) s.YEARSTEP[pick(j - 1) + 1] = s.YEARSTEP[0];    // repeated or falling back
  if (chance(0.05)) {
    const float odd[] = {NaN, INF, 150.0f, -3.0f, 2.9f, 3e9f};
    s.YEARSTEP[pick(j)] = odd[pick(6)];
  }
  if (chance(0.03)) s.NSTEPS = pick(2);  // one step, none
  if (chance(0.03)) s.NRUNS = 0;
  return s;
}

TEST(Reference, RandomAndDegenerateSetsGiveTheSameRecordsStopsAndArrays) {
  std::mt19937 g(5);
  int normal = 0;
  for (int k = 0; k < 600; ++k) {
    use_baseline_lanes(k % 3 == 0);  // every third set without AVX2
    const DataSet s = random_data_set(g);
    const Outcome expected = whole_run(Path::Reference, s, 43202 + k);
    const Outcome got = whole_run(Path::Program, s, 43202 + k);
    ASSERT_TRUE(got == expected) << "data set " << k << ": " << got.report << " / " << expected.report;
    normal += expected.exit_status == 0;
  }
  use_baseline_lanes(false);
  // Enough of them reach the end of their runs to matter.
  EXPECT_GE(normal, 150);
}

TEST(Golden, CapacityAndUnevenSetsGiveTheirTranscripts) {
  for (const char* set : {"capacity", "uneven"}) {
    SCOPED_TRACE(set);
    TempDir dir;
    dir.copy_data_set(kData + "/" + set);
    const RunResult r = run_permut(dir, {.input = read_file(kData + "/" + set + "/answers.txt"), .fake_time = kNoon});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, read_file(kGolden + "/" + set + "_300_runs_at_noon.txt"));
  }
}

// The bcg studies with steps 1..12, so that study 13 joins a step only when a
// rearrangement moves it forward, and one value of study 13 made degenerate:
// each stops in a later place of the runs, or in the observed call.
TEST(Golden, DegenerateStudiesStopAtTheSameRunWithTheSameReport) {
  struct Case {
    const char* name;
    const char* file;        // whose 13th value is replaced
    const char* value;
    const char* year_steps;
    int runs_before_stop;
    const char* report;
  };
  const Case cases[] = {
      {"var_zero", "VAR.txt", "0", "", 1, "\nrun-time error M6201: MATH\n- sqrt: DOMAIN error\n"},
      {"var_huge", "VAR.txt", "1e12", "", 3, "\nrun-time error M6203: MATH\n- exp: OVERFLOW error\n"},
      {"var_negative", "VAR.txt", "-0.05", "", 3, "\nrun-time error M6201: MATH\n- sqrt: DOMAIN error\n"},
      {"subjects_negative", "NoSubjects.txt", "-2000000000", "", 1,
       "\nrun-time error M6201: MATH\n- sqrt: DOMAIN error\n"},
      {"or_negative", "OR.txt", "-1", "", 0, "\nrun-time error M6201: MATH\n- log: DOMAIN error\n"},
      // All studies, one boundary repeated: an empty first step once its 0 comes first.
      {"repeated_step", "", "", "1 2 3 4 5 6 7 9 10 11 12 12 13\n", 9,
       "\nrun-time error M6201: MATH\n- exp: DOMAIN error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.copy_data_set(kBcg);
    std::string steps = *c.year_steps ? c.year_steps : "1 2 3 4 5 6 7 8 9 10 11 12\n";
    dir.write("YearStep.txt", steps);
    if (*c.file) {
      std::string text = dir.read(c.file);
      std::size_t at = 0;
      for (int line = 1; line < 13; ++line) at = text.find('\n', at) + 1;
      text.replace(at, text.find('\n', at) - at, c.value);
      dir.write(c.file, text);
    }
    const int nsteps = *c.year_steps ? 13 : 12;
    const RunResult r = run_permut(dir, {.input = "13\n" + std::to_string(nsteps) + "\n1000\n", .fake_time = kNoon});
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(report_head(r.err), c.report);
    const std::string golden = read_file(kGolden + "/stop_" + c.name + "_at_noon.txt");
    EXPECT_EQ(r.out, golden);
    const std::string last_run = " run=" + std::string(12 - std::to_string(c.runs_before_stop).size(), ' ') +
                                 std::to_string(c.runs_before_stop) + "\r\n";
    if (c.runs_before_stop > 0) {
      EXPECT_EQ(golden.substr(golden.size() - last_run.size()), last_run);
    }
  }
}

}  // namespace
}  // namespace permut::testing

namespace permut::testing {
namespace {

// The runs allocate nothing: not per run, and not at their start.
TEST(Runs, AllocateNothing) {
  DataSet s = read_data_set(kData + "/capacity", 300);
  auto data = std::make_unique<ProgramData>();
  ProgramData& dd = *data;
  dd.NSTUDIES = s.NSTUDIES;
  dd.NSTEPS = s.NSTEPS;
  dd.NRUNS = s.NRUNS;
  dd.NRATIOS = static_cast<float>(s.NSTEPS - 1);
  for (int i = 1; i <= MAXDIM; ++i) {
    dd.OR(i) = s.OR[i - 1];
    dd.VAR(i) = s.VAR[i - 1];
    dd.NSUBJ(i) = s.NSUBJ[i - 1];
    dd.YEARSTEP(i) = s.YEARSTEP[i - 1];
    dd.STUDYIDX(i) = i;
  }
  MetaWorkspace work;
  META(dd.OR, dd.VAR, dd.YEARSTEP, dd.NSUBJ, dd.POOLED, dd.POOLEDSE, dd.CUMSUBJ, dd.NSTUDIES, dd.NSTEPS, work);
  observed_statistic(dd);
  const int null = ::open("/dev/null", O_WRONLY);
  ListWriter out(null);
  const long before = allocations.load();
  static int* volatile kept;
  kept = new int(1);
  delete kept;
  ASSERT_EQ(allocations.load() - before, 1) << "the counting operator new is not in use";
  const long start = allocations.load();
  permutation_runs(out, dd);
  significance_report(out, dd);
  EXPECT_EQ(allocations.load() - start, 0);
  ::close(null);
}

// The jumps of the runs equal the steps one by one, from any state the
// generators can be given, the odd ones included.
TEST(Jumps, ClockAdvanceAndLibrarySkipEqualTheirSingleSteps) {
  for (const std::int32_t flag : {2, 43202, 2147483646, 2147483647, -1, -2147483647 - 1, 1234567}) {
    for (const std::int32_t count : {1, 2, 9, 99, 100, 1000}) {
      SCOPED_TRACE(std::to_string(flag) + " " + std::to_string(count));
      ClockDraw& clock = ClockDraw::instance();
      clock.draw(flag == 0 || flag == 1 ? 2 : flag);
      clock.advance(count);
      const float jumped = clock.draw(0);
      clock.draw(flag == 0 || flag == 1 ? 2 : flag);
      for (int k = 0; k < count; ++k) clock.draw(0);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(clock.draw(0)), std::bit_cast<std::uint32_t>(jumped));

      LibraryGenerator a, b;
      a.set_seed(flag);
      b.set_seed(flag);
      a.skip(count);
      for (int k = 0; k < count; ++k) b.uniform();
      EXPECT_EQ(std::bit_cast<std::uint32_t>(a.uniform()), std::bit_cast<std::uint32_t>(b.uniform()));
    }
  }
}

// The unread exponentials keep only their stops, decided on the float
// argument: the smallest float that overflows, and the largest that does not.
TEST(Jumps, ExponentialStopsAtTheFloatThreshold) {
  CaptureStops stops;
  EXPECT_TRUE(std::isfinite(EXP(709.7826538085938)));
  EXPECT_EQ(std::nextafter(709.78271484375f, 0.0f), 709.7826538085938f);
  try {
    EXP(709.78271484375);
    ADD_FAILURE() << "no stop";
  } catch (const Stopped& e) {
    EXPECT_EQ(report_head(e.report.text), "\nrun-time error M6203: MATH\n- exp: OVERFLOW error\n");
  }
}

}  // namespace
}  // namespace permut::testing
