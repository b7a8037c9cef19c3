// The analysis on several threads: every figure of the Result as on one
// thread (and so as the console program's), the two-batch form of the
// family-wise adjustment, the earliest stop, progress on the calling thread,
// cancelling, and an exception from progress.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/results_output.h"
#include "engine/analysis.h"
#include "engine/program.h"
#include "engine_input.h"
#include "support/data_set.h"
#include "support/run_program.h"

namespace permut::testing {
namespace {

using engine::Analysis;
using engine::Input;
using engine::Result;

constexpr std::int32_t THREADS[] = {2, 3, 4, 7};

Input input_of(const std::string& folder, std::int32_t runs, std::int32_t seed) {
  const DataSet s = read_data_set(folder, 0);
  return engine_input(s, runs, seed);
}

// Every field of a Result as text, each float by its bits, so that two
// Results compare whole and a difference shows where it is.
std::string bits(float x) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", std::bit_cast<std::uint32_t>(x));
  return text;
}
template <typename T>
std::string field(const std::optional<T>& v) {
  if (!v) return "-";
  if constexpr (std::is_same_v<T, float>) {
    return bits(*v);
  } else {
    return std::to_string(*v);
  }
}
std::string all_fields(const Result& r) {
  std::ostringstream o;
  o << "seed " << r.seed << " runs " << r.runs << " keep " << r.keep_steps << " cancelled " << r.cancelled
    << " analysis " << static_cast<int>(r.analysis) << " stable " << r.stable_step << " unadjusted "
    << r.unadjusted_stable_step << " location " << r.location_step << "\n";
  if (r.stop)
    o << "stop " << r.stop->condition << " " << r.stop->exit_status << " " << r.stop->message << " run " << r.stop->run
      << "\n";
  if (r.trend)
    o << "trend " << r.trend->by_year << " " << bits(r.trend->slope) << " " << bits(r.trend->ci_lower) << " "
      << bits(r.trend->ci_upper) << " " << bits(r.trend->tau2) << " " << field(r.trend->p_value) << " "
      << field(r.trend->p_se) << "\n";
  const engine::RunWarnings& w = r.warnings;
  o << "warnings " << w.cannot_reach_level << w.below_35_per_step << w.few_orders << " " << bits(w.smallest_attainable)
    << " " << w.runs_needed << "\n";
  for (const engine::Step& s : r.steps)
    o << s.step << " " << s.studies << " " << s.subjects << " " << bits(s.pooled_or) << " " << bits(s.ci_lower) << " "
      << bits(s.ci_upper) << " " << bits(s.tau2) << " " << bits(s.q) << " " << s.df << " " << field(s.i2) << " "
      << field(s.change_or) << " " << field(s.rel_weight) << " " << field(s.zobs) << " " << field(s.exceedances) << " "
      << field(s.p_value) << " " << field(s.p_se) << " " << field(s.p_adjusted) << " " << field(s.stable) << " "
      << field(s.p_adjusted_se) << " " << field(s.p_local) << " " << field(s.p_local_se) << " "
      << field(s.order_matters) << "\n";
  return o.str();
}

Result with_threads(Input in, std::int32_t threads) {
  in.threads = threads;
  return analyse(in);
}

struct Kind {
  const char* name;
  Analysis analysis;
  bool keep_steps;
};
constexpr Kind KINDS[] = {{"classic", Analysis::Classic, false},
                          {"classic keeping the steps", Analysis::Classic, true},
                          {"recommended", Analysis::Recommended, false}};

// Twelve studies one per step, the last three far off: the order matters, so
// the location's second hypothesis is tested too, on runs of its own that
// keep the first study in place.
Input late_change(std::int32_t runs) {
  Input in;
  for (int i = 0; i < 12; ++i) {
    in.odds_ratio.push_back(i < 9 ? 0.8f + 0.03f * static_cast<float>(i % 4) : 3.0f * static_cast<float>(i - 7));
    in.variance.push_back(0.001f + 0.0005f * static_cast<float>(i % 3));
    in.subjects.push_back(200 + 10 * i);
    in.year_step.push_back(static_cast<float>(i + 1));
  }
  in.runs = runs;
  in.seed = 43202;
  return in;
}

TEST(Threads, GiveEveryFigureOfOneThread) {
  struct Set {
    std::string name;
    Input in;
    std::vector<std::int32_t> runs;
  };
  const Set sets[] = {{"bcg", input_of(BCG_DIR, 0, 43202), {0, 1, 7, 2000, 4099}},
                      {"lau1992", input_of(LAU1992_DIR, 0, 43202), {0, 1, 7, 2500}},
                      {"capacity", input_of(DATA_DIR + "/capacity", 0, 43202), {7, 300}},
                      {"a late change", late_change(0), {7, 1000}},
                      {"late_jump", input_of(DATA_DIR + "/late_jump", 0, 43202), {1000}}};
  bool located_beyond_first = false;
  for (const Set& set : sets)
    for (const Kind& kind : KINDS)
      for (std::int32_t runs : set.runs) {
        SCOPED_TRACE(set.name + ", " + kind.name + ", " + std::to_string(runs) + " runs");
        Input in = set.in;
        in.runs = runs;
        in.analysis = kind.analysis;
        in.keep_steps = kind.keep_steps;
        const Result one = with_threads(in, 1);
        ASSERT_FALSE(one.stop) << one.stop->message;
        located_beyond_first = located_beyond_first || one.location_step > 1;
        const std::string expected = all_fields(one);
        for (std::int32_t threads : THREADS) {
          SCOPED_TRACE(std::to_string(threads) + " threads");
          EXPECT_EQ(all_fields(with_threads(in, threads)), expected);
        }
      }
  EXPECT_TRUE(located_beyond_first);
}

// The main runs cut into blocks at `cuts` (each the last run of a block but
// the last), each made by a call of its own, as the page's workers make them.
std::vector<engine::RunBlock> made_apart(const Input& in, const std::vector<std::int64_t>& cuts) {
  std::vector<engine::RunBlock> blocks;
  std::int64_t first = 1;
  std::vector<std::int64_t> ends = cuts;
  ends.push_back(in.runs);
  for (const std::int64_t last : ends) {
    Input part = in;
    part.make_first = first;
    part.make_last = last;
    const Result r = analyse(part);
    EXPECT_FALSE(r.stop) << r.stop->message;
    EXPECT_TRUE(r.block);
    if (r.block) blocks.push_back(*r.block);
    first = last + 1;
  }
  return blocks;
}

// The family-wise adjustment's L steps cut into `parts` ranges, each counted
// by a call of its own from the blocks, as the page's workers count them.
// With `narrow`, each call is given only its steps of the blocks' rows
// (Input::count_rows) instead of the blocks.
std::vector<engine::StepCounts> counted_apart(const Input& in, std::int32_t L, std::int32_t parts,
                                              bool narrow = false) {
  std::vector<engine::StepCounts> counts;
  for (std::int32_t part = 0; part < parts; ++part) {
    Input count = in;
    count.count_first = L * part / parts + 1;
    count.count_last = L * (part + 1) / parts;
    if (count.count_first > count.count_last) continue;
    std::vector<engine::RunBlock> rows;
    if (narrow) {
      for (const engine::RunBlock& b : *in.made_blocks) {
        engine::RunBlock n{.first = b.first, .last = b.last};
        for (std::size_t at = 0; at < b.rows.size(); at += static_cast<std::size_t>(L))
          n.rows.insert(n.rows.end(), b.rows.begin() + static_cast<std::ptrdiff_t>(at) + count.count_first - 1,
                        b.rows.begin() + static_cast<std::ptrdiff_t>(at) + count.count_last);
        rows.push_back(std::move(n));
      }
      count.made_blocks = nullptr;
      count.count_rows = &rows;
    }
    const Result r = analyse(count);
    EXPECT_FALSE(r.stop) << r.stop->message;
    EXPECT_FALSE(r.cancelled);
    EXPECT_TRUE(r.counts);
    if (r.counts) counts.push_back(*r.counts);
  }
  return counts;
}

TEST(Threads, MainRunsMadeApartInBlocksGiveEveryFigureOfOneThread) {
  struct Set {
    std::string name;
    Input in;
    std::int32_t runs;
    std::vector<std::int64_t> cuts;
  };
  const Set sets[] = {{"bcg", input_of(BCG_DIR, 0, 43202), 2000, {1, 700, 1999}},
                      {"bcg, one run", input_of(BCG_DIR, 0, 43202), 1, {}},
                      {"lau1992", input_of(LAU1992_DIR, 0, 43202), 1500, {500, 1000}},
                      {"a late change", late_change(0), 1000, {333}},
                      {"capacity", input_of(DATA_DIR + "/capacity", 0, 43202), 60, {20, 40}}};
  for (const Set& set : sets)
    for (const Kind& kind : KINDS) {
      SCOPED_TRACE(set.name + ", " + kind.name);
      Input in = set.in;
      in.runs = set.runs;
      in.analysis = kind.analysis;
      in.keep_steps = kind.keep_steps;
      const std::string expected = all_fields(with_threads(in, 1));
      const std::vector<engine::RunBlock> blocks = made_apart(in, set.cuts);
      Input read = in;
      read.made_blocks = &blocks;
      std::vector<std::int64_t> progress;
      read.progress = [&progress](std::int64_t done) {
        progress.push_back(done);
        return true;
      };
      EXPECT_EQ(all_fields(analyse(read)), expected);
      ASSERT_FALSE(progress.empty());
      EXPECT_GE(progress.back(), set.runs);
      // The adjustment's steps counted apart too, in one range or several.
      const auto L = static_cast<std::int32_t>(with_threads(in, 1).steps.size()) - 1;
      for (const std::int32_t parts : {1, 3})
        for (const bool narrow : {false, true}) {
          read.progress = nullptr;
          const std::vector<engine::StepCounts> counts = counted_apart(read, L, parts, narrow);
          Input finish = read;
          finish.counted_steps = &counts;
          EXPECT_EQ(all_fields(analyse(finish)), expected) << parts << " ranges, narrow " << narrow;
        }
      // Counts given are taken, not counted again: with every count 0, all
      // rows are at or below the observed one's, p_adjusted 1.
      std::vector<engine::StepCounts> lowest = counted_apart(read, L, 1);
      ASSERT_EQ(lowest.size(), 1u);
      std::fill(lowest[0].fewest.begin(), lowest[0].fewest.end(), 0u);
      std::fill(lowest[0].observed_count.begin(), lowest[0].observed_count.end(), 0u);
      Input taken = read;
      taken.counted_steps = &lowest;
      const Result r = analyse(taken);
      ASSERT_EQ(r.steps.size(), static_cast<std::size_t>(L) + 1);
      EXPECT_EQ(r.steps[0].p_adjusted, 1.0f);
      // Blocks that leave a run out, or hold a row too few, are passed over: the runs are made.
      for (const bool short_row : {false, true}) {
        std::vector<engine::RunBlock> broken = blocks;
        if (short_row)
          broken.back().rows.pop_back();
        else
          broken.pop_back();
        Input again = in;
        again.made_blocks = &broken;
        EXPECT_EQ(all_fields(analyse(again)), expected);
      }
    }
}

TEST(Threads, TheRunsToMakeAndTheStepsToCountMustBeRanges) {
  struct Case {
    bool steps;  // count_first..count_last, else make_first..make_last
    std::int64_t first, last;
    std::string message;  // "" where no range is asked for
  };
  const Case cases[] = {
      {false, 0, 5, ""},
      {false, 3, 2, "the runs to make, 3..2, must lie in 1..100"},
      {false, 1, 101, "the runs to make, 1..101, must lie in 1..100"},
      {false, -1, 4, "the runs to make, -1..4, must lie in 1..100"},
      {true, 0, 5, ""},
      {true, 3, 2, "the steps to count, 3..2, must be a range from step 1 on"},
      {true, -1, 4, "the steps to count, -1..4, must be a range from step 1 on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Input in = input_of(BCG_DIR, 100, 43202);
    if (c.steps) {
      in.count_first = static_cast<std::int32_t>(c.first);
      in.count_last = static_cast<std::int32_t>(c.last);
    } else {
      in.make_first = c.first;
      in.make_last = c.last;
    }
    const Result r = analyse(in);
    if (c.message.empty()) {  // the whole analysis
      EXPECT_FALSE(r.stop);
      EXPECT_FALSE(r.block);
      EXPECT_FALSE(r.counts);
      continue;
    }
    ASSERT_TRUE(r.stop);
    EXPECT_EQ(r.stop->condition, -1);
    EXPECT_EQ(r.stop->message, c.message);
  }
  // Steps beyond the table's: no counts, and no stop.
  Input beyond = input_of(BCG_DIR, 100, 43202);
  beyond.count_first = 1;
  beyond.count_last = 99;
  const Result r = analyse(beyond);
  EXPECT_FALSE(r.stop);
  EXPECT_FALSE(r.counts);
  EXPECT_FALSE(r.cancelled);
}

TEST(Threads, AsManyAsTheMachineHasGiveTheConsoleProgramsResultsFile) {
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  const RunResult console = run_permut(
      dir, {.input = "13\n12\n3000\n", .args = {"--seed", "43202", "--results", "results.csv"}});
  ASSERT_EQ(console.exit_status, 0) << console.err;
  const Result r = with_threads(input_of(BCG_DIR, 3000, 43202), 0);
  ASSERT_FALSE(r.stop);
  EXPECT_EQ(results_csv(r.steps, r.runs), dir.read("results.csv"));
}

// Beyond the stored form's limit the first batch is the first runs in run
// order, and each later run is counted against it: the same bytes on any
// number of threads.
TEST(Threads, TheTwoBatchFormGivesTheFiguresOfOneThread) {
  FamilyWiseLimits small;
  small.stored_bytes = 1;
  small.first_batch = 150;
  for (const Kind& kind : KINDS) {
    SCOPED_TRACE(kind.name);
    for (const std::string& folder : {BCG_DIR, LAU1992_DIR}) {
      SCOPED_TRACE(folder);
      Input in = input_of(folder, 1500, 4711);
      in.analysis = kind.analysis;
      in.keep_steps = kind.keep_steps;
      const Result one = engine::analyse_with_limits(in, small);
      ASSERT_FALSE(one.stop);
      // The limit took effect: the stored form's figures differ.
      EXPECT_NE(all_fields(one), all_fields(analyse(in)));
      for (std::int32_t threads : THREADS) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        in.threads = threads;
        EXPECT_EQ(all_fields(engine::analyse_with_limits(in, small)), all_fields(one));
      }
    }
  }
}

// 100 studies, the observed steps pooling the first two; the last study's
// variance is 0, so the first run that brings it into a step stops (a sqrt of
// a negative sum). Later runs that would stop too lie in later blocks: the
// stop reported is the earliest, with the progress calls before it.
TEST(Threads, AStopInALateRunIsTheEarliestOneAsOnOneThread) {
  Input in;
  for (int i = 0; i < 100; ++i) {
    in.odds_ratio.push_back(0.6f + 0.01f * static_cast<float>(i));
    in.variance.push_back(i == 99 ? 0.0f : 0.2f);
    in.subjects.push_back(100);
  }
  in.year_step = {1, 2};
  in.runs = 3000;
  in.progress_every = 25;
  for (const Kind& kind : KINDS) {
    SCOPED_TRACE(kind.name);
    in.analysis = kind.analysis;
    in.keep_steps = kind.keep_steps;
    // The first seed whose first stop comes after run 150.
    Result one;
    std::vector<std::int64_t> calls_one;
    for (in.seed = 1; in.seed < 200; ++in.seed) {
      calls_one.clear();
      in.progress = [&calls_one](std::int64_t done) {
        calls_one.push_back(done);
        return true;
      };
      one = with_threads(in, 1);
      ASSERT_TRUE(one.stop);
      if (one.stop->run > 150) break;
    }
    ASSERT_GT(one.stop->run, 150);
    EXPECT_EQ(one.stop->condition, 6201);
    for (std::int32_t threads : THREADS) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      std::vector<std::int64_t> calls;
      in.progress = [&calls](std::int64_t done) {
        calls.push_back(done);
        return true;
      };
      EXPECT_EQ(all_fields(with_threads(in, threads)), all_fields(one));
      EXPECT_EQ(calls, calls_one);
    }
  }
}

// Cancelled in the main runs, in the recommended analysis's location runs
// (counted on from the main runs' 2000 on the late change), or not at all.
TEST(Threads, ProgressIsCalledOnTheCallingThreadAndCancels) {
  for (const Kind& kind : KINDS)
    for (Input in : {input_of(LAU1992_DIR, 2000, 43202), late_change(2000)}) {
      SCOPED_TRACE(kind.name);
      in.analysis = kind.analysis;
      in.keep_steps = kind.keep_steps;
      in.progress_every = 300;
      const std::thread::id caller = std::this_thread::get_id();
      for (std::int64_t cancel_at : {std::int64_t{0}, std::int64_t{900}, std::int64_t{2100}}) {
        SCOPED_TRACE(cancel_at);
        std::vector<std::int64_t> calls_one;
        in.progress = [&](std::int64_t done) {
          calls_one.push_back(done);
          return cancel_at == 0 || done < cancel_at;
        };
        const Result one = with_threads(in, 1);
        for (std::int32_t threads : THREADS) {
          SCOPED_TRACE(std::to_string(threads) + " threads");
          std::vector<std::int64_t> calls;
          bool elsewhere = false;
          in.progress = [&](std::int64_t done) {
            calls.push_back(done);
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
            return cancel_at == 0 || done < cancel_at;
          };
          const Result r = with_threads(in, threads);
          EXPECT_EQ(all_fields(r), all_fields(one));
          EXPECT_EQ(calls, calls_one);
          EXPECT_FALSE(elsewhere);
        }
        if (cancel_at == 0) {
          EXPECT_FALSE(one.cancelled);
        } else if (cancel_at == 900 || (kind.analysis == Analysis::Recommended && in.odds_ratio.size() == 12)) {
          EXPECT_TRUE(one.cancelled);  // the late change's location runs reach 2100
        }
      }
    }
}

TEST(Threads, AnExceptionFromProgressReachesTheCaller) {
  Input in = input_of(BCG_DIR, 5000, 43202);
  in.threads = 4;
  in.progress_every = 100;
  in.progress = [](std::int64_t done) {
    if (done == 1200) throw std::runtime_error("enough");
    return true;
  };
  EXPECT_THROW(analyse(in), std::runtime_error);
}

TEST(Threads, LessThanNoneIsRefused) {
  Input in = input_of(BCG_DIR, 10, 43202);
  in.threads = -1;
  const Result r = analyse(in);
  ASSERT_TRUE(r.stop);
  EXPECT_EQ(r.stop->condition, -1);
  EXPECT_EQ(r.stop->message, "threads must be 0 or more, not -1");
  EXPECT_TRUE(r.steps.empty());
}

}  // namespace
}  // namespace permut::testing
