// The permutation runs against the plain ones (tests/stability/runs_reference.h):
// from the observed META call on, the same records, the same stop at the same
// point of the output, the same arrays afterwards and the same clock stream,
// on real, capacity and random data sets clean and degenerate, with both kinds
// of lanes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "engine_core/numeric.h"
#include "driver/transcript.h"
#include "meta/meta.h"
#include "random/permute.h"
#include "random/permute_reference.h"
#include "stability/runs.h"
#include "stability/runs_reference.h"
#include "support/data_set.h"
#include "support/run_program.h"
#include "support/stop_capture.h"
#include "textio/list_writer.h"

namespace permut::testing {
namespace {

// The program's stream, stepped beside the reference's, and the lanes its
// META calls pool in.
ClockDraw stream;
MetaLanes lanes = MetaLanes::Fastest;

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

enum class Path { Program, Reference };

// The driver's phases from the observed META call on, standard output caught
// in a file (the permutation library's terminal error writes there too).
Outcome whole_run(Path path, const DataSet& s, std::int32_t clock_flag, bool runs_only = false) {
  const bool program = path == Path::Program;
  auto data = std::make_unique<ProgramData>();
  ProgramData& dd = *data;
  fill_program_data(s, dd);
  if (program) {
    stream.draw(clock_flag);
  } else {
    reference::clock_draw(clock_flag);
  }
  // A fresh process: fresh work arrays, kept from the observed call through the runs.
  auto fast_work = std::make_unique<MetaWorkspace>();
  fast_work->lanes = lanes;
  auto plain_work = std::make_unique<reference::MetaWork>();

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
        META({.OR = dd.OR,
              .VAR = dd.VAR,
              .YEARSTEP = dd.YEARSTEP,
              .NSUBJ = dd.NSUBJ,
              .POOLED = dd.POOLED,
              .POOLEDSE = dd.POOLEDSE,
              .CUMSUBJ = dd.CUMSUBJ,
              .NSTUDIES = dd.NSTUDIES,
              .NSTEPS = dd.NSTEPS},
             *fast_work);
      } else {
        reference::META(dd.OR, dd.VAR, dd.YEARSTEP, dd.NSUBJ, dd.POOLED, dd.POOLEDSE, dd.CUMSUBJ, dd.NSTUDIES,
                        dd.NSTEPS, *plain_work);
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
        permutation_runs(dd, stream, *fast_work, {.announce = [&out](std::int64_t r) { print_run(out, r); }});
      } else {
        reference::permutation_runs(out, dd, *plain_work);
      }
      p_values(dd);
      print_significance(out, dd);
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
  o.next_draw = std::bit_cast<std::uint32_t>(program ? stream.draw(0) : reference::clock_draw(0));
  if (o.exit_status == 0) {
    for (const RealArray* a : {&dd.POOLED, &dd.POOLEDSE, &dd.CHANGEOR, &dd.CUMW, &dd.ZOBS, &dd.EXCEED, &dd.YEARSTEP,
                               &dd.PPOOLED, &dd.PCHANGEOR, &dd.PCUMW, &dd.ZPERM})
      add_bits(o.bits, *a);
    for (const IntArray* a : {&dd.CUMSUBJ, &dd.PSTEPSIZE, &dd.PSTUDYIDX, &dd.PNSUBJ, &dd.PCUMSUBJ})
      add_bits(o.bits, *a);
    for (int j = 1; j <= MAXDIM; ++j) o.bits.push_back(static_cast<std::uint32_t>(dd.exceed_count(j)));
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

TEST(Reference, RealAndCapacitySetsGiveTheSameRunsAtManyClockStates) {
  for (const std::string& set : {DATA_DIR + "/capacity", DATA_DIR + "/uneven", DATA_DIR + "/lau1992", BCG_DIR}) {
    const DataSet s = read_data_set(set, 40);
    for (std::int32_t flag : {2, 43202, 86401}) {
      lanes = (flag == 86401) ? MetaLanes::Baseline : MetaLanes::Fastest;
      expect_same_as_reference(s, flag, set + " " + std::to_string(flag));
    }
  }
  lanes = MetaLanes::Fastest;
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
      case 0:
        s.OR[i] = ors[pick(6)];
        break;
      case 1:
        s.VAR[i] = vars[pick(11)];
        break;
      default:
        s.NSUBJ[i] = subjects[pick(4)];
        break;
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
  if (chance(0.25)) s.YEARSTEP[pick(j)] += 0.5f;                          // fractional
  if (chance(0.1) && j > 2) s.YEARSTEP[pick(j - 1) + 1] = s.YEARSTEP[0];  // repeated or falling back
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
    lanes = (k % 3 == 0) ? MetaLanes::Baseline : MetaLanes::Fastest;  // every third set without AVX2
    const DataSet s = random_data_set(g);
    const Outcome expected = whole_run(Path::Reference, s, 43202 + k);
    const Outcome got = whole_run(Path::Program, s, 43202 + k);
    ASSERT_TRUE(got == expected) << "data set " << k << ": " << got.report << " / " << expected.report;
    normal += expected.exit_status == 0;
  }
  lanes = MetaLanes::Fastest;
  // Enough of them reach the end of their runs to matter.
  EXPECT_GE(normal, 150);
}

}  // namespace
}  // namespace permut::testing
