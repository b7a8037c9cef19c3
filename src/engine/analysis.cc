// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "engine/analysis.h"

#include <cfenv>
#include <memory>
#include <new>

#include "exit_status/exit_status.h"
#include "engine_core/stop.h"
#include "engine/program.h"
#include "engine/threaded_runs.h"
#include "random/permute.h"

namespace permut::engine {
namespace {

// The console program's texts of the stops the engine raises.
Stop stop_of(const RaisedStop& raised, std::int64_t run) {
  // Math errors keep their own number and text, a terminal error only its text. An array-bounds
  // stop leaves the switch for the fixed report below, which ignores what was raised.
  switch (raised.kind) {
    case RaisedStop::Kind::Math:
      return Stop{raised.number, EXIT_MATH_ERROR, raised.text, run};
    case RaisedStop::Kind::TerminalError:
      return Stop{0, EXIT_TERMINAL_ERROR, raised.text, run};
    case RaisedStop::Kind::ArrayBounds:
      break;
  }
  return Stop{ARRAY_BOUNDS_CONDITION, ARRAY_BOUNDS_CONDITION, ARRAY_BOUNDS_MESSAGE, run};
}

// A data file with fewer values than studies: the console program's report.
Stop too_few_values(const char* file) {
  // The end-of-file number serves as both condition and exit status; run 0 places the stop before
  // the permutation runs.
  constexpr int END_OF_FILE = 24, DATA_FILE_UNIT = 10;
  return Stop{END_OF_FILE, END_OF_FILE,
              "end-of-file during read, unit " + std::to_string(DATA_FILE_UNIT) + ", file " + file, 0};
}

// The caller's floating-point environment is put back afterwards; the
// analysis runs with rounding to nearest and every exception masked, as the
// console program does.
class NumericSettings {
 public:
  // The caller's environment has to be saved before the analysis settings replace it.
  NumericSettings() {
    std::fegetenv(&caller_);
    establish_numeric_settings();
  }
  // As a destructor this also runs when an exception, such as one from the progress callback,
  // leaves the analysis.
  ~NumericSettings() { std::fesetenv(&caller_); }
  // A copy would restore the saved environment a second time, at its own end of life.
  NumericSettings(const NumericSettings&) = delete;
  NumericSettings& operator=(const NumericSettings&) = delete;

 private:
  std::fenv_t caller_;
};

// The program's arrays from the input, as the console program reads its four
// files: NSTUDIES values from each per-study file, NSTEPS from YearStep.txt.
void fill(ProgramData& d, const Input& in) {
  // Sizes beyond the arrays stop at the first store past them, as the reading does.
  const auto count = [](std::size_t n) { return static_cast<std::int32_t>(n <= MAXDIM ? n : MAXDIM + 1); };
  // An oversized input is cut to MAXDIM + 1, one more than fits: the loops below then still reach
  // the first element past the array, and the vector still has a value for it.
  d.NSTUDIES = count(in.odds_ratio.size());
  d.NSTEPS = count(in.year_step.size());
  d.NRUNS = in.runs;
  d.NRATIOS = static_cast<float>(wrap_sub(d.NSTEPS, 1));
  for (std::int32_t i = 1; i <= d.NSTUDIES; ++i) d.OR(i) = in.odds_ratio[static_cast<std::size_t>(i - 1)];
  // The index runs to the number of odds ratios, not to this vector's own size;
  // analyse_with_limits has turned shorter vectors away before calling. Surplus values are
  // ignored.
  for (std::int32_t i = 1; i <= d.NSTUDIES; ++i) d.VAR(i) = in.variance[static_cast<std::size_t>(i - 1)];
  for (std::int32_t i = 1; i <= d.NSTUDIES; ++i) d.NSUBJ(i) = in.subjects[static_cast<std::size_t>(i - 1)];
  for (std::int32_t j = 1; j <= d.NSTEPS; ++j) d.YEARSTEP(j) = in.year_step[static_cast<std::size_t>(j - 1)];
  // The study order starts as the identity, which is the observed order.
  for (std::int32_t i = 1; i <= d.NSTUDIES; ++i) d.STUDYIDX(i) = i;
}

}  // namespace

std::int32_t recommended_runs(std::int32_t L) {
  constexpr std::int32_t LEAST = 10000, PER_STEP = 50;
  // The two rules meet at L = 200, where both give 10000; L = 250 gives 12500.
  return L > LEAST / PER_STEP ? L * PER_STEP : LEAST;
}

Result analyse(const Input& input) { return analyse_with_limits(input, FamilyWiseLimits{}); }

// Checks the input, then sets up one Phases for analyse_program and turns its outcome into a
// Result. The call has three modes: making a block of runs, counting a range of steps, or the full
// analysis. If both make_first and count_first are set, the block is what comes back. Refusals
// return before the floating-point environment is touched.
Result analyse_with_limits(const Input& input, const FamilyWiseLimits& limits) {
  Result result;
  result.seed = input.seed;
  result.runs = input.runs;
  result.analysis = input.analysis;
  result.keep_steps = input.keep_steps || input.analysis == Analysis::Recommended;
  if (input.seed < SEED_MIN || input.seed > SEED_MAX) {
    result.stop = Stop{-1, 2, "the seed must lie in 1..2147483646, not " + std::to_string(input.seed), 0};
    return result;
  }
  if (input.threads < 0) {
    result.stop = Stop{-1, 2, "threads must be 0 or more, not " + std::to_string(input.threads), 0};
    return result;
  }
  // Zero switches this mode off, so a negative make_first is refused rather than ignored.
  if (input.make_first != 0 &&
      !(input.make_first >= 1 && input.make_first <= input.make_last && input.make_last <= input.runs)) {
    result.stop = Stop{-1, 2,
                       "the runs to make, " + std::to_string(input.make_first) + ".." +
                           std::to_string(input.make_last) + ", must lie in 1.." + std::to_string(input.runs),
                       0};
    return result;
  }
  // Only the lower end and the order are checked here; the range is not compared with the number
  // of steps.
  if (input.count_first != 0 && !(input.count_first >= 1 && input.count_first <= input.count_last)) {
    result.stop = Stop{-1, 2,
                       "the steps to count, " + std::to_string(input.count_first) + ".." +
                           std::to_string(input.count_last) + ", must be a range from step 1 on",
                       0};
    return result;
  }
  if (!input.step_year.empty() && input.step_year.size() != input.year_step.size()) {
    result.stop = Stop{-1, 2,
                       "step_year has " + std::to_string(input.step_year.size()) + " years for " +
                           std::to_string(input.year_step.size()) + " steps",
                       0};
    return result;
  }
  // Above MAXDIM the two length checks below are skipped, because fill stops on the odds ratios
  // before it reads the other vectors.
  const std::size_t studies = input.odds_ratio.size() <= MAXDIM ? input.odds_ratio.size() : MAXDIM + 1;
  // VAR.txt is checked first, so it is the file named when both vectors are short.
  if (input.variance.size() < studies && studies <= MAXDIM) {
    result.stop = too_few_values("VAR.txt");
    return result;
  }
  if (input.subjects.size() < studies && studies <= MAXDIM) {
    result.stop = too_few_values("NoSubjects.txt");
    return result;
  }

  const NumericSettings settings;
  const ScopedStopRoutine thrown(nullptr);  // this call's stops come back as RaisedStop
  std::int64_t run = 0;                     // where a stop happens: 0 in the observed analysis
  try {
    // Each call owns its arrays, on the heap; a failed allocation is caught below and becomes a
    // Stop.
    const auto d = std::make_unique<ProgramData>();
    fill(*d, input);
    ClockDraw stream;
    seed_runs(stream, input.seed);
    Phases phases;
    phases.analysis = input.analysis;
    phases.step_year = input.step_year;
    phases.threads = thread_count(input.threads);
    phases.family_wise = limits;
    phases.runs.keep_steps = result.keep_steps;
    // Keeps the run number current, so that a stop raised in run 37 is reported with 37.
    phases.runs.announce = [&run](std::int64_t r) { run = r; };
    phases.runs.progress = input.progress;
    phases.runs.progress_every = input.progress_every;
    // analyse_program fills this through a pointer in phases, so it is declared outside the branch
    // that sets the pointer. The same holds for counts and counting_reached.
    RunBlock block;
    if (input.make_first >= 1) {
      phases.blocks.make_first = input.make_first;
      phases.blocks.make_last = input.make_last;
      phases.blocks.made = &block;
    } else {
      phases.blocks.given = input.made_blocks;
    }
    StepCounts counts;
    bool counting_reached = false;
    if (input.count_first >= 1) {
      phases.counts.first = input.count_first;
      phases.counts.last = input.count_last;
      phases.counts.made = &counts;
      phases.counts.reached = &counting_reached;
      phases.counts.rows = input.count_rows;
    } else {
      phases.counts.given = input.counted_steps;
    }
    ObservedSteps observed;
    const bool complete = analyse_program(*d, stream, phases, &observed);
    // The return value is not consulted in this mode: the block counts as finished only if its
    // range is exactly the one asked for. A partial block is dropped and reported as cancelled.
    if (input.make_first >= 1) {
      if (block.first == input.make_first && block.last == input.make_last)
        result.block = std::move(block);
      else
        result.cancelled = true;
      return result;
    }
    if (input.count_first >= 1) {
      // Counts can be absent without a cancellation; counting_reached tells the two apart.
      if (counts.first == input.count_first) result.counts = std::move(counts);
      result.cancelled = !counting_reached;
      return result;
    }
    if (complete) {
      // Replaces the whole Result, including the fields set at the top.
      result = program_result(*d, observed, input.seed, result.keep_steps);
    } else {
      result.steps = step_figures(*d, observed);
      // The counts of the runs done are no test: nothing built on the runs is kept.
      result.cancelled = true;
      // Clears the fields that rest on the runs and keeps those of the observed order, such as
      // change_or and zobs. A new field of Step that depends on the runs needs its reset here too.
      for (Step& s : result.steps) {
        s.exceedances.reset();
        s.p_value.reset();
        s.p_se.reset();
        s.p_adjusted.reset();
        s.stable.reset();
        s.p_adjusted_se.reset();
        s.p_local.reset();
        s.p_local_se.reset();
        s.order_matters.reset();
      }
    }
  } catch (const RaisedStop& raised) {
    // Figures gathered before the stop are discarded. Exceptions other than the two caught here
    // pass on to the caller.
    result.steps.clear();
    result.stop = stop_of(raised, run);
  } catch (const std::bad_alloc&) {
    result.steps.clear();
    result.stop = Stop{INSUFFICIENT_MEMORY_CONDITION, INSUFFICIENT_MEMORY_CONDITION, INSUFFICIENT_MEMORY_MESSAGE, run};
  }
  return result;
}

}  // namespace permut::engine
