// Family-wise adjusted p-values: the smallest p-value over the steps, from the same runs.
//
// Every step's p-value tests the same null (the whole order of the studies is
// exchangeable), so a reading of several steps at once ("no step flagged from j
// on") reads several tests of one null. The
// adjustment compares the observed p-value of each step with the distribution
// of the smallest p-value over all steps of a run, so that under a random
// order the chance that any step comes out below 0.05 is at most 0.05.
//
// Stored form (R runs, L steps, row 0 the observed statistic):
//   P[b][k] = #{b' : Z[b'][k] >= Z[b][k] - 1e-6 |Z[b][k]|} / (R + 1)
//   m[b]    = min over k of P[b][k]
//   p_adjusted(k) = #{b : m[b] <= P[0][k]} / (R + 1)
// The relative tolerance (1e-6 unless FamilyWiseLimits chooses another) counts
// as ties the values that differ only in their last bits (equal sets of
// studies pooled in another order).
//
// The stored form is counted in time linear in the rows: per step one radix
// sort of the values with their rows and one sweep that walks the first value
// reaching each row's threshold upwards; then a count of the rows by their
// m[b] gives every p_adjusted(k) at once.
//
// A NaN statistic is no evidence against the order: it never reaches another
// row's value (as a run with NaN never counts as an exceedance in the
// program), and its own p-value at that step is 1.
//
// This keeps (R + 1) L floats. Beyond STORED_BYTES_LIMIT the two-batch form
// keeps memory fixed: the first FIRST_BATCH_RUNS runs are stored as the
// per-step reference distributions; the observed row and every later run take
// their per-step p-values against that batch,
//   P[b][k] = (1 + #{first-batch b' : Z[b'][k] >= Z[b][k] - 1e-6 |Z[b][k]|}) / (B + 1),
// and each later run adds only whether its smallest one is <= P[0][k] to L
// counters c[k]: p_adjusted(k) = (1 + c[k]) / (R - B + 1). Given the first
// batch, the observed row and the later runs are exchangeable, so this is an
// exact test too; the two forms differ by their Monte Carlo error (per-step
// p-values on a grid of 1/(B + 1) instead of 1/(R + 1)).
//
// The stored form's steps may also be counted apart, where the rows are held
// by workers that share no memory (count_steps), and the counts taken back
// (p_adjusted with CountedSteps): the figures are the same.
//
// The plain version both forms are compared with is tests/stability/family_wise_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine_core/checked_array.h"

namespace permut {

// Above this many bytes of stored statistics ((R + 1) L floats, and 16 bytes
// per row while the p-values are counted) the two-batch form is used: 10^6
// runs at 99 steps would need about 400 MB.
inline constexpr std::size_t STORED_BYTES_LIMIT = std::size_t{256} << 20;
// The size of the two-batch form's reference batch: per-step p-values on a
// grid of 1/1001, fine enough to read 0.05 to about +-0.007.
inline constexpr std::int64_t FIRST_BATCH_RUNS = 1000;
// Values within this relative distance below a statistic count as reaching it.
inline constexpr double TIE_TOLERANCE = 1e-6;

// Where the stored form ends and how large the two-batch form's first batch
// is; the defaults are the program's, tests choose small ones.
struct FamilyWiseLimits {
  std::size_t stored_bytes = STORED_BYTES_LIMIT;
  std::int64_t first_batch = FIRST_BATCH_RUNS;
  // Values within this relative distance below a statistic count as reaching
  // it: TIE_TOLERANCE for the classic statistic, whose equal sets of studies
  // may differ in their last bits; 0 (>= on the exact floats) where equal sets
  // give equal bits, as in the recommended analysis.
  double tie_tolerance = TIE_TOLERANCE;
};

// The stored form's counts over steps first..last (1 <= first <= last <= L),
// counted apart (FamilyWise::count_steps): for each row (0 the observed
// statistic, b run b) the fewest rows reaching its statistic over those
// steps, and for each step the rows reaching the observed statistic (element
// k - first for step k).
struct CountedSteps {
  std::int32_t first = 0, last = 0;
  std::span<const std::uint32_t> fewest;
  std::span<const std::uint32_t> observed_count;
};

class FamilyWise {
 public:
  // The observed statistic Z(1..L) and the number of runs to come.
  // Requires 1 <= L <= MAXDIM and runs >= 0 (L outside that range gives no
  // p-values). Example: FamilyWise fw(d.ZOBS, L, d.NRUNS); then
  // fw.add_run(d.ZPERM) after each run, as RunChoices::observe.
  FamilyWise(const RealArray& ZOBS, std::int32_t L, std::int64_t runs, FamilyWiseLimits limits = {});

  // Whether L steps and `runs` runs take the two-batch form under `limits`
  // (as the constructor chooses).
  static bool takes_two_batches(std::int32_t L, std::int64_t runs, const FamilyWiseLimits& limits);

  // Each run's statistic, elements 1..L. Runs beyond the announced number are
  // taken too (the stored form then grows).
  void add_run(const RealArray& ZPERM);

  // After the runs: element k-1 is step k, k = 1..L; each value is a count
  // over a number of rows, rounded once to float. Empty when no run was added
  // (no p-value exists). Example: with 19 runs all below the observed
  // statistic at every step, p_adjusted() is L times 0.05.
  // The stored form's steps are counted on up to `threads` threads (each
  // needs about 32 bytes a row for its counting, so fewer count where the
  // rows are many); the figures are the same for any number.
  std::vector<float> p_adjusted(std::int32_t threads = 1) const;
  // The same figures, with the steps that `counted` covers taken from it and
  // the others counted here. Counts that are not the stored form's over these
  // rows (a range outside 1..L or met before, a row count other than the
  // rows', a count above it) are passed over and their steps counted here;
  // the two-batch form counts itself.
  std::vector<float> p_adjusted(std::int32_t threads, const std::vector<CountedSteps>& counted) const;

  // The stored form's counts of steps first..last over the runs added, into
  // `fewest` (one per row) and `observed_count` (one per step), for
  // p_adjusted's `counted` elsewhere. False, with nothing counted, in the
  // two-batch form, without runs or for steps outside 1..L.
  bool count_steps(std::int32_t first, std::int32_t last, std::vector<std::uint32_t>& fewest,
                   std::vector<std::uint32_t>& observed_count) const;

  // Whether the two-batch form was chosen (for tests and reports).
  bool two_batch() const { return two_batch_; }
  std::int64_t runs_added() const { return runs_added_; }

 private:
  // Whether the stored form gives the p-values: always short of a first
  // batch, and in the two-batch form while no run follows it.
  bool stored() const;
  void start_streaming();
  // Room for twice the runs in every column.
  void grow_columns();
  // Per-step count of first-batch rows at or above z (see the header comment).
  std::int64_t reference_count(std::int32_t k, float z) const;

  std::int32_t L_;
  bool two_batch_;
  std::int64_t first_batch_;
  double tie_tolerance_;
  std::int64_t runs_added_ = 0;
  std::vector<float> observed_;  // Z[0][k], k = 0..L-1
  // Per step a column of the stored runs' statistics, in run order: step k's
  // run r at columns_[(k - 1) stride_ + r - 1].
  std::vector<float> columns_;
  std::size_t stride_ = 0;
  // Two-batch form, once the first batch is complete.
  bool streaming_ = false;
  std::vector<std::vector<float>> reference_;  // per step: the first batch sorted, NaN left out
  std::vector<std::int64_t> observed_count_;   // 1 + the first batch at or above Z[0][k]
  std::vector<std::int64_t> counter_;          // c[k]
};

// The family-wise stable step j*: 1 + the last step k with p_adjusted(k) < 0.05,
// 1 when there is none (also when p_adjusted is empty).
// Example: {0.01, 0.2, 0.04, 0.3} -> 4; {0.3, 0.5} -> 1.
std::int32_t family_wise_stable_step(const std::vector<float>& p_adjusted);

}  // namespace permut
