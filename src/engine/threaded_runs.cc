// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "engine/threaded_runs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "engine_core/stop.h"
#include "meta/meta.h"
#include "random/permute.h"
#include "stability/trend.h"

namespace permut::engine {
namespace {

// About BLOCKS_PER_THREAD blocks per thread (so that a slow block holds the
// others up little), at most MOST_BLOCK_RUNS runs each (so that the rows held
// stay small); workers run at most AHEAD_PER_THREAD blocks per thread ahead of
// the block the calling thread reads next (so that a worker the system sets
// aside for a while holds the others up little), fewer where their rows would
// take more than AHEAD_BYTES, but at least LEAST_AHEAD_PER_THREAD.
constexpr std::int64_t BLOCKS_PER_THREAD = 16, MOST_BLOCK_RUNS = 1024;
constexpr std::size_t AHEAD_PER_THREAD = 16, LEAST_AHEAD_PER_THREAD = 2;
constexpr double AHEAD_BYTES = 64.0 * (1 << 20);
// Inside a block a worker looks every so many runs whether it should end.
constexpr std::int64_t CANCEL_CHECK_RUNS = 32;

// `draws` draws with flag 0, in jumps that ClockDraw::advance takes.
void advance_draws(ClockDraw& stream, std::int64_t draws) {
  constexpr std::int64_t MOST = std::numeric_limits<std::int32_t>::max();
  while (draws > 0) {
    const std::int64_t n = std::min(draws, MOST);
    stream.advance(static_cast<std::int32_t>(n));
    draws -= n;
  }
}

// Runs first..last: where they start, and what a worker made of them.
struct Block {
  std::int64_t first = 0, last = 0;
  ClockDraw stream;         // as at the start of run `first`
  RealArray YEARSTEP;       // the boundaries at its start, where the runs shuffle the step sizes
  std::vector<float> rows;  // ZPERM(1..L) of each run done, in run order
  std::int64_t done = 0;
  std::exception_ptr error;  // what stopped run first + done
  std::int64_t error_run = 0;
  bool finished = false;
};

// One worker's arrays and workspace: makes a block's runs.
class BlockMaker {
 public:
  virtual ~BlockMaker() = default;
  // Makes the runs of `b` into b.rows and b.done, setting `run` to each run's
  // number at its start; ends early once `cancel` is set. Raises what the
  // runs raise.
  virtual void make(Block& b, std::int64_t& run, const std::atomic<bool>& cancel) = 0;

 protected:
  static void keep_row(Block& b, const RealArray& Z, std::int32_t L) {
    if (L > 0) {
      const float* z = &Z(1);
      b.rows.insert(b.rows.end(), z, z + L);
    }
    ++b.done;
  }
};

struct Plan {
  std::int64_t runs = 0;
  std::int32_t L = 0;
  std::int64_t block_runs = 1;
  // The draws of a run, where nothing carries from run to run.
  std::int64_t draws_per_run = 0;
  // The runs that shuffle the step sizes: arrays whose YEARSTEP is the
  // boundaries at run 1, for the pre-pass; null otherwise.
  ProgramData* steps = nullptr;
  std::function<void(const RealArray&)> row;
  std::function<bool(std::int64_t)> progress;
  std::int64_t progress_every = 1000;
  std::function<void(std::int64_t)> announce;
};

enum class Outcome { Complete, Cancelled, NoThread };

struct Shared {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Block> blocks;  // the blocks made and not yet read, in run order
  std::size_t read = 0;      // blocks read (and dropped from `blocks`)
  std::size_t taken = 0;     // blocks handed to workers, counted with those read
  bool all_made = false;
  std::atomic<bool> cancel{false};
};

void worker(Shared& sh, BlockMaker& maker) {
  // Each thread has its own floating-point environment and stop routine: the
  // analysis's rounding and masks, and stops thrown as RaisedStop.
  establish_numeric_settings();
  const ScopedStopRoutine thrown(nullptr);
  std::unique_lock lock(sh.m);
  for (;;) {
    const auto waiting = [&sh] { return sh.taken < sh.read + sh.blocks.size(); };
    sh.cv.wait(lock, [&] { return sh.cancel.load() || waiting() || sh.all_made; });
    if (sh.cancel.load() || !waiting()) return;
    // A block is dropped only once read, after its worker is done with it.
    Block& b = sh.blocks[sh.taken++ - sh.read];
    lock.unlock();
    std::int64_t run = b.first;
    try {
      maker.make(b, run, sh.cancel);
    } catch (...) {
      b.error = std::current_exception();
      b.error_run = run;
    }
    lock.lock();
    b.finished = true;
    sh.cv.notify_all();
  }
}

// Ends the workers however the calling thread leaves: they see `cancel` and
// are joined.
struct Workers {
  Shared& sh;
  std::vector<std::thread> threads;
  ~Workers() {
    {
      const std::lock_guard lock(sh.m);
      sh.cancel.store(true);
    }
    sh.cv.notify_all();
    for (std::thread& t : threads) t.join();
  }
};

// The block plan's runs on one worker per maker; the calling thread makes the
// blocks (and the pre-pass), reads them in run order and calls progress.
// Leaves `stream` as after the last run when complete.
Outcome run_blocks(const Plan& plan, ClockDraw& stream, std::vector<std::unique_ptr<BlockMaker>>& makers) {
  Shared sh;
  Workers workers{sh, {}};
  for (auto& maker : makers) {
    try {
      workers.threads.emplace_back(worker, std::ref(sh), std::ref(*maker));
    } catch (const std::system_error&) {
      break;  // the threads started so far make the runs
    }
  }
  if (workers.threads.empty()) return Outcome::NoThread;
  const double block_bytes = static_cast<double>(plan.block_runs) * std::max(plan.L, 1) * sizeof(float);
  const std::size_t threads = workers.threads.size();
  const std::size_t ahead = std::clamp(static_cast<std::size_t>(AHEAD_BYTES / block_bytes),
                                       LEAST_AHEAD_PER_THREAD * threads, AHEAD_PER_THREAD * threads);

  ClockDraw next_stream = stream;  // at the start of the next block to make
  std::int64_t next_first = 1;
  std::exception_ptr pre_pass_error;
  std::int64_t pre_pass_run = 0;
  RealArray Z;
  const std::int64_t every = plan.progress_every >= 1 ? plan.progress_every : 1;
  std::int64_t until_progress = every;
  std::unique_lock lock(sh.m);
  for (;;) {
    if (!sh.blocks.empty() && sh.blocks.front().finished) {
      Block& b = sh.blocks.front();
      lock.unlock();
      for (std::int64_t i = 0; i < b.done; ++i) {
        if (plan.L > 0)
          std::copy_n(b.rows.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(plan.L), plan.L, &Z(1));
        if (plan.row) plan.row(Z);
        const std::int64_t r = b.first + i;
        if (plan.progress && (--until_progress == 0 || r == plan.runs)) {
          until_progress = every;
          if (!plan.progress(r)) return Outcome::Cancelled;
        }
      }
      if (b.error) {
        if (plan.announce) plan.announce(b.error_run);
        std::rethrow_exception(b.error);
      }
      lock.lock();
      sh.blocks.pop_front();
      ++sh.read;
      sh.cv.notify_all();
      continue;
    }
    if (sh.all_made && sh.blocks.empty()) break;
    if (!sh.all_made && sh.blocks.size() < ahead) {
      lock.unlock();
      Block b;
      b.first = next_first;
      b.last = std::min(plan.runs, next_first + plan.block_runs - 1);
      b.stream = next_stream;
      bool last = b.last == plan.runs;
      if (plan.steps) {
        // The pre-pass: only the draws that carry over, the step sizes; the
        // study order's draws are jumped over.
        b.YEARSTEP = plan.steps->YEARSTEP;
        std::int64_t r = b.first;
        try {
          for (; r <= b.last; ++r) {
            shuffle_step_sizes(*plan.steps, next_stream);
            next_stream.advance(REARRANGEMENTS_PER_RUN);
          }
        } catch (...) {
          // The block's worker meets the same stop in the same run; should
          // it not, the stop is raised once every block made is read.
          pre_pass_error = std::current_exception();
          pre_pass_run = r;
          last = true;
        }
      } else {
        advance_draws(next_stream, (b.last - b.first + 1) * plan.draws_per_run);
      }
      next_first = b.last + 1;
      lock.lock();
      sh.blocks.push_back(std::move(b));
      sh.all_made = last;
      sh.cv.notify_all();
      continue;
    }
    sh.cv.wait(lock);
  }
  lock.unlock();
  if (pre_pass_error) {
    if (plan.announce) plan.announce(pre_pass_run);
    std::rethrow_exception(pre_pass_error);
  }
  stream = next_stream;
  return Outcome::Complete;
}

// How many runs a block holds and how many threads have a block.
struct Split {
  std::int64_t block_runs = 1;
  std::size_t threads = 1;
};

Split split(std::int64_t runs, std::int32_t threads) {
  Split s;
  s.block_runs = std::clamp<std::int64_t>(runs / (std::int64_t{threads} * BLOCKS_PER_THREAD), 1, MOST_BLOCK_RUNS);
  const std::int64_t blocks = (runs + s.block_runs - 1) / s.block_runs;
  s.threads = static_cast<std::size_t>(std::min<std::int64_t>(threads, blocks));
  return s;
}

class PermutationBlocks final : public BlockMaker {
 public:
  PermutationBlocks(const ProgramData& d, bool keep_steps)
      : d_(std::make_unique<ProgramData>(d)),
        keep_steps_(keep_steps),
        L_(ratio_steps(d)),
        exceed_(static_cast<std::size_t>(std::max(L_, 0)), 0) {}

  void make(Block& b, std::int64_t& run, const std::atomic<bool>& cancel) override {
    ProgramData& d = *d_;
    if (!keep_steps_) d.YEARSTEP = b.YEARSTEP;
    d.NRUNS = static_cast<std::int32_t>(b.last);
    ClockDraw stream = b.stream;
    b.rows.reserve(static_cast<std::size_t>((b.last - b.first + 1) * std::max(L_, 0)));
    RunChoices c;
    c.keep_steps = keep_steps_;
    c.first_run = b.first;
    c.announce = [&run](std::int64_t r) { run = r; };
    c.observe = [&b, this](const RealArray& Z) { keep_row(b, Z, L_); };
    c.progress = [&cancel](std::int64_t) { return !cancel.load(std::memory_order_relaxed); };
    c.progress_every = CANCEL_CHECK_RUNS;
    if (!permutation_runs(d, stream, work_, c)) return;
    for (std::int32_t j = 1; j <= L_; ++j) exceed_[static_cast<std::size_t>(j - 1)] += d.exceed_count(j);
  }

  const std::vector<std::int64_t>& exceedances() const { return exceed_; }

 private:
  std::unique_ptr<ProgramData> d_;
  MetaWorkspace work_;
  bool keep_steps_;
  std::int32_t L_;
  std::vector<std::int64_t> exceed_;  // over the blocks this worker made
};

class OrderBlocks final : public BlockMaker {
 public:
  OrderBlocks(const ProgramData& d, const StudyTerms& terms, const OrderRunChoices& choices, const TrendTest* trend)
      : d_(std::make_unique<ProgramData>(d)),
        terms_(terms),
        L_(ratio_steps(d)),
        exceed_(static_cast<std::size_t>(std::max(L_, 0)), 0) {
    base_.fixed = choices.fixed;
    base_.first_step = choices.first_step;
    base_.count_exceedances = choices.count_exceedances;
    if (trend) trend_.emplace(*trend);
  }

  void make(Block& b, std::int64_t& run, const std::atomic<bool>& cancel) override {
    ClockDraw stream = b.stream;
    b.rows.reserve(static_cast<std::size_t>((b.last - b.first + 1) * std::max(L_, 0)));
    OrderRunChoices c = base_;
    c.runs = b.last;
    c.first_run = b.first;
    c.announce = [&run](std::int64_t r) { run = r; };
    c.observe = [&b, this](const RealArray& Z, const IntArray& order) {
      keep_row(b, Z, L_);
      if (trend_) trend_->add_run(order);
    };
    c.progress = [&cancel](std::int64_t) { return !cancel.load(std::memory_order_relaxed); };
    c.progress_every = CANCEL_CHECK_RUNS;
    if (!order_runs(*d_, terms_, stream, work_, c)) return;
    if (c.count_exceedances)
      for (std::int32_t j = 1; j <= L_; ++j) exceed_[static_cast<std::size_t>(j - 1)] += d_->exceed_count(j);
  }

  const std::vector<std::int64_t>& exceedances() const { return exceed_; }
  const std::optional<TrendTest>& trend() const { return trend_; }

 private:
  std::unique_ptr<ProgramData> d_;
  const StudyTerms& terms_;
  MetaWorkspace work_;
  OrderRunChoices base_;
  std::int32_t L_;
  std::vector<std::int64_t> exceed_;
  std::optional<TrendTest> trend_;
};

// The exceedances of every worker, as one set of runs counts them.
template <typename Maker>
void add_exceedances(ProgramData& d, const std::vector<std::unique_ptr<BlockMaker>>& makers) {
  const std::int32_t L = ratio_steps(d);
  for (std::int32_t j = 1; j <= L; ++j) {
    std::int64_t count = 0;
    for (const auto& m : makers) count += static_cast<const Maker&>(*m).exceedances()[static_cast<std::size_t>(j - 1)];
    d.EXCEED(j) = 0.0f;
    d.exceed_count(j) = count;
  }
}

// The stream (and, where the runs shuffle the step sizes, the boundaries in
// `steps`) advanced over `runs` runs: the pre-pass of run_blocks.
void advance_runs(ClockDraw& stream, ProgramData* steps, std::int64_t runs, std::int64_t draws_per_run) {
  if (!steps) return advance_draws(stream, runs * draws_per_run);
  for (std::int64_t r = 0; r < runs; ++r) {
    shuffle_step_sizes(*steps, stream);
    stream.advance(REARRANGEMENTS_PER_RUN);
  }
}

// The given blocks' rows to plan.row in run order, with progress; the stream
// as after the last run (and plan.steps's boundaries as the last block
// found them). Returns false when cancelled.
bool read_blocks(const Plan& plan, ClockDraw& stream, const std::vector<RunBlock>& blocks) {
  RealArray Z;
  const std::int64_t every = plan.progress_every >= 1 ? plan.progress_every : 1;
  std::int64_t until_progress = every;
  const auto L = static_cast<std::size_t>(std::max(plan.L, 0));
  for (const RunBlock& b : blocks) {
    for (std::int64_t r = b.first; r <= b.last; ++r) {
      if (L > 0) std::copy_n(b.rows.data() + static_cast<std::size_t>(r - b.first) * L, L, &Z(1));
      if (plan.row) plan.row(Z);
      if (plan.progress && (--until_progress == 0 || r == plan.runs)) {
        until_progress = every;
        if (!plan.progress(r)) return false;
      }
    }
  }
  if (plan.steps) {
    const std::vector<float>& after = blocks.back().year_step_after;
    for (std::size_t j = 0; j < after.size(); ++j) plan.steps->YEARSTEP(static_cast<std::int32_t>(j) + 1) = after[j];
  }
  // A run that shuffles the step sizes draws REARRANGEMENTS_PER_RUN values
  // for them too.
  advance_draws(stream, plan.runs * (plan.steps ? 2 * REARRANGEMENTS_PER_RUN : plan.draws_per_run));
  return true;
}

// The given blocks' exceedances, as one set of runs counts them.
void add_block_exceedances(ProgramData& d, const std::vector<RunBlock>& blocks) {
  const std::int32_t L = ratio_steps(d);
  for (std::int32_t j = 1; j <= L; ++j) {
    std::int64_t count = 0;
    for (const RunBlock& b : blocks) count += b.exceedances[static_cast<std::size_t>(j - 1)];
    d.EXCEED(j) = 0.0f;
    d.exceed_count(j) = count;
  }
}

// Runs seam.make_first..make_last on the calling thread into *seam.made, in
// pieces of plan.progress_every runs with plan.progress after each (the
// block's runs done). `stream` is as at run 1, plan.steps (where the runs
// shuffle the step sizes) has the boundaries at run 1. Returns false: the set
// of runs ends here.
template <typename Maker>
bool make_block(const Plan& plan, ClockDraw stream, Maker& maker, const BlockSeam& seam) {
  advance_runs(stream, plan.steps, seam.make_first - 1, plan.draws_per_run);
  RunBlock& out = *seam.made;
  out = RunBlock{};
  const std::int64_t every = std::max<std::int64_t>(plan.progress_every, 1);
  const std::atomic<bool> never{false};
  for (std::int64_t first = seam.make_first; first <= seam.make_last; first += every) {
    Block b;
    b.first = first;
    b.last = std::min(seam.make_last, first + every - 1);
    b.stream = stream;
    if (plan.steps) b.YEARSTEP = plan.steps->YEARSTEP;
    advance_runs(stream, plan.steps, b.last - b.first + 1, plan.draws_per_run);
    std::int64_t run = b.first;
    maker.make(b, run, never);
    out.rows.insert(out.rows.end(), b.rows.begin(), b.rows.end());
    if (plan.progress && !plan.progress(b.last - seam.make_first + 1)) return false;
  }
  out.exceedances = maker.exceedances();
  if (plan.steps)
    for (std::int32_t j = 1; j <= plan.steps->NSTEPS; ++j) out.year_step_after.push_back(plan.steps->YEARSTEP(j));
  // Only a block made in full says which runs it holds.
  out.first = seam.make_first;
  out.last = seam.make_last;
  return false;
}

}  // namespace

bool blocks_cover(const std::vector<RunBlock>& blocks, std::int64_t runs, std::int32_t L, bool counted, bool trend,
                  std::int32_t year_steps) {
  if (!blocks.empty() && blocks.back().year_step_after.size() != static_cast<std::size_t>(year_steps)) return false;
  const auto steps = static_cast<std::size_t>(std::max(L, 0));
  std::int64_t next = 1;
  for (const RunBlock& b : blocks) {
    if (b.first != next || b.last < b.first || b.last > runs) return false;
    const std::int64_t n = b.last - b.first + 1;
    if (b.rows.size() != static_cast<std::size_t>(n) * steps) return false;
    if (counted && b.exceedances.size() != steps) return false;
    if (trend && b.trend_runs != n) return false;
    next = b.last + 1;
  }
  return runs >= 1 && next == runs + 1;
}

std::int32_t thread_count(std::int32_t requested) {
  std::int32_t n = requested;
  if (n == 0) {
    const unsigned hardware = std::thread::hardware_concurrency();
    n = hardware == 0 ? 1 : static_cast<std::int32_t>(std::min<unsigned>(hardware, MAX_THREADS));
  }
  return std::clamp(n, 1, MAX_THREADS);
}

bool threaded_permutation_runs(ProgramData& d, ClockDraw& stream, MetaWorkspace& work, const RunChoices& choices,
                               std::int32_t threads, const BlockSeam& seam) {
  const std::int64_t runs = d.NRUNS;
  if (seam.active() && choices.first_run == 1) {
    Plan plan;
    plan.runs = runs;
    plan.L = ratio_steps(d);
    plan.draws_per_run = REARRANGEMENTS_PER_RUN;
    std::unique_ptr<ProgramData> steps;
    if (!choices.keep_steps) steps = std::make_unique<ProgramData>(d);
    plan.steps = steps.get();
    plan.progress = choices.progress;
    plan.progress_every = choices.progress_every;
    if (seam.makes(runs)) {
      PermutationBlocks maker(d, choices.keep_steps);
      return make_block(plan, stream, maker, seam);
    }
    if (seam.given && blocks_cover(*seam.given, runs, plan.L, true, false, steps ? d.NSTEPS : 0)) {
      plan.row = choices.observe;
      if (!read_blocks(plan, stream, *seam.given)) return false;
      add_block_exceedances(d, *seam.given);
      if (steps) d.YEARSTEP = steps->YEARSTEP;
      return true;
    }
  }
  if (threads <= 1 || runs < 2 || choices.first_run != 1) return permutation_runs(d, stream, work, choices);
  const Split s = split(runs, threads);
  std::unique_ptr<ProgramData> steps;
  if (!choices.keep_steps) steps = std::make_unique<ProgramData>(d);
  std::vector<std::unique_ptr<BlockMaker>> makers;
  for (std::size_t t = 0; t < s.threads; ++t)
    makers.push_back(std::make_unique<PermutationBlocks>(d, choices.keep_steps));
  Plan plan;
  plan.runs = runs;
  plan.L = ratio_steps(d);
  plan.block_runs = s.block_runs;
  plan.draws_per_run = REARRANGEMENTS_PER_RUN;
  plan.steps = steps.get();
  plan.row = choices.observe;
  plan.progress = choices.progress;
  plan.progress_every = choices.progress_every;
  plan.announce = choices.announce;
  switch (run_blocks(plan, stream, makers)) {
    case Outcome::NoThread:
      return permutation_runs(d, stream, work, choices);
    case Outcome::Cancelled:
      return false;
    case Outcome::Complete:
      break;
  }
  add_exceedances<PermutationBlocks>(d, makers);
  // The boundaries of the last run, as the runs on one thread leave them.
  if (steps) d.YEARSTEP = steps->YEARSTEP;
  return true;
}

bool threaded_order_runs(ProgramData& d, const StudyTerms& terms, ClockDraw& stream, MetaWorkspace& work,
                         const OrderRunChoices& choices, std::int32_t threads,
                         const std::function<void(const RealArray& ZPERM)>& row, TrendTest* trend,
                         const BlockSeam& seam) {
  const auto one_thread = [&] {
    OrderRunChoices c = choices;
    c.observe = [&](const RealArray& Z, const IntArray& order) {
      if (row) row(Z);
      if (trend) trend->add_run(order);
    };
    return order_runs(d, terms, stream, work, c);
  };
  const std::int64_t runs = choices.runs;
  if (seam.active() && choices.first_run == 1) {
    Plan plan;
    plan.runs = runs;
    plan.L = ratio_steps(d);
    const std::int32_t fixed = std::clamp(choices.fixed, 0, std::max(d.NSTUDIES, 0));
    plan.draws_per_run = d.NSTUDIES - fixed >= 1 ? REARRANGEMENTS_PER_RUN : 0;
    plan.progress = choices.progress;
    plan.progress_every = choices.progress_every;
    if (seam.makes(runs)) {
      OrderBlocks maker(d, terms, choices, trend);
      make_block(plan, stream, maker, seam);
      if (maker.trend()) {
        seam.made->trend_runs = maker.trend()->runs();
        seam.made->trend_exceedances = maker.trend()->exceedances();
      }
      return false;
    }
    if (seam.given && blocks_cover(*seam.given, runs, plan.L, choices.count_exceedances, trend != nullptr, 0)) {
      plan.row = row;
      if (!read_blocks(plan, stream, *seam.given)) return false;
      if (choices.count_exceedances) add_block_exceedances(d, *seam.given);
      if (trend)
        for (const RunBlock& b : *seam.given) trend->add_counts(b.trend_runs, b.trend_exceedances);
      return true;
    }
  }
  if (threads <= 1 || runs < 2 || choices.first_run != 1) return one_thread();
  const Split s = split(runs, threads);
  std::vector<std::unique_ptr<BlockMaker>> makers;
  for (std::size_t t = 0; t < s.threads; ++t) makers.push_back(std::make_unique<OrderBlocks>(d, terms, choices, trend));
  const std::int32_t N = d.NSTUDIES;
  const std::int32_t fixed = std::clamp(choices.fixed, 0, std::max(N, 0));
  Plan plan;
  plan.runs = runs;
  plan.L = ratio_steps(d);
  plan.block_runs = s.block_runs;
  plan.draws_per_run = N - fixed >= 1 ? REARRANGEMENTS_PER_RUN : 0;
  plan.row = row;
  plan.progress = choices.progress;
  plan.progress_every = choices.progress_every;
  plan.announce = choices.announce;
  switch (run_blocks(plan, stream, makers)) {
    case Outcome::NoThread:
      return one_thread();
    case Outcome::Cancelled:
      return false;
    case Outcome::Complete:
      break;
  }
  if (choices.count_exceedances) add_exceedances<OrderBlocks>(d, makers);
  if (trend)
    for (const auto& m : makers) trend->add_counts(*static_cast<const OrderBlocks&>(*m).trend());
  return true;
}

}  // namespace permut::engine
