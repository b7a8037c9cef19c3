// The permutation runs on several threads, with exactly the figures of one.
//
// Each run draws a fixed number of values from the stream (runs.h:
// REARRANGEMENTS_PER_RUN per rearrangement), so the stream at the start of
// any run is the seeded stream advanced over the runs before it, in one jump
// (ClockDraw::advance). The runs are cut into blocks of consecutive runs;
// each worker thread takes the next block, with its own copy of the arrays,
// its own META workspace and its own stream set to the block's first run.
// The classic runs that shuffle the step sizes carry the boundaries from run
// to run: the calling thread repeats only those draws (shuffle_step_sizes),
// a cheap pre-pass, and gives each block the boundaries at its start.
//
// Everything that reads the runs one by one (the family-wise adjustment, the
// attainable level, the location hypotheses' tests) receives each run's
// statistic on the calling thread in run order, as a block is finished and
// all blocks before it are; only counts that do not depend on the order (the
// exceedances, the trend test's) are kept per thread and added. So a stop in
// a run is the earliest one in run order (a later block's stop is never
// reached), progress is called on the calling thread with the same run counts
// as one thread gives, and cancelling stops every worker. Workers run only a
// bounded number of blocks ahead of the calling thread, so the rows held at
// once stay bounded however many runs there are.
//
// A worker's stop or exception is carried to the calling thread and raised
// there when its run is reached (with the run announced first, as one thread
// would have announced it); nothing escapes a worker thread. When no thread
// can be started (a platform without threads), the runs are made on the
// calling thread alone.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine_core/checked_array.h"
#include "engine/analysis.h"
#include "stability/order_runs.h"
#include "stability/program_data.h"
#include "stability/runs.h"

namespace permut {
class ClockDraw;
class TrendTest;
struct MetaWorkspace;
struct StudyTerms;
}  // namespace permut

namespace permut::engine {

// Main runs made apart (Input::make_first, Input::made_blocks): with
// `made`, only the runs make_first..make_last are made, into *made, and the
// set of runs returns false as if cancelled; with `given`, blocks that cover
// the runs 1..R in order, the runs are read from them: each row to the
// calling thread in run order, the counts added, the stream (and the step
// sizes' boundaries) left as after the last run. Blocks that do not cover the
// runs exactly are passed over and the runs made.
struct BlockSeam {
  std::int64_t make_first = 0, make_last = 0;
  RunBlock* made = nullptr;
  const std::vector<RunBlock>* given = nullptr;
  bool active() const { return made != nullptr || given != nullptr; }
  // Whether a block of a set of `runs` runs is to be made.
  bool makes(std::int64_t runs) const {
    return made != nullptr && make_first >= 1 && make_first <= make_last && make_last <= runs;
  }
};

// Whether `blocks` cover runs 1..runs in order, each with L values a run
// (and its exceedances where they are counted, its trend counts where there
// is a trend, and the last one year_steps boundaries after it).
bool blocks_cover(const std::vector<RunBlock>& blocks, std::int64_t runs, std::int32_t L, bool counted, bool trend,
                  std::int32_t year_steps);

// The number of threads `requested` gives: 0 the machine's hardware threads
// (1 when it does not say), at most MAX_THREADS. Requires requested >= 0.
inline constexpr std::int32_t MAX_THREADS = 256;
std::int32_t thread_count(std::int32_t requested);

// permutation_runs (runs.h) on `threads` threads: the same exceed_count in
// `d`, the same calls of choices.observe (each run's ZPERM, elements 1..L),
// choices.announce only for the run of a stop, choices.progress and the same
// stream state afterwards as `permutation_runs(d, stream, work, choices)`.
// choices.first_run must be 1. Returns false when cancelled (or when a block
// was made through `seam`).
bool threaded_permutation_runs(ProgramData& d, ClockDraw& stream, MetaWorkspace& work, const RunChoices& choices,
                               std::int32_t threads, const BlockSeam& seam = {});

// order_runs (order_runs.h) on `threads` threads: `row` receives each run's
// ZPERM (elements 1..L) in run order on the calling thread, choices.observe is
// not called; `trend`, when given, takes every run's order (its counts added
// from the threads'). Otherwise as `order_runs(d, terms, stream, work,
// choices)`, choices.first_run 1. Returns false when cancelled.
bool threaded_order_runs(ProgramData& d, const StudyTerms& terms, ClockDraw& stream, MetaWorkspace& work,
                         const OrderRunChoices& choices, std::int32_t threads,
                         const std::function<void(const RealArray& ZPERM)>& row, TrendTest* trend,
                         const BlockSeam& seam = {});

}  // namespace permut::engine
