// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "stability/family_wise.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include "engine_core/significance.h"

namespace permut {
namespace {

// The smallest value that counts as reaching z. An infinite z is its own
// threshold (inf - tolerance * inf is NaN); for a negative z the tolerance
// still lies below it.
double threshold(double v, double tolerance) { return std::isfinite(v) ? v - tolerance * std::fabs(v) : v; }
double threshold(float z, double tolerance) { return threshold(static_cast<double>(z), tolerance); }

// How many of the sorted, NaN-free values reach z.
std::int64_t count_reaching(const std::vector<float>& sorted, float z, double tolerance) {
  const double t = threshold(z, tolerance);
  const auto first = std::lower_bound(sorted.begin(), sorted.end(), t,
                                      [](float x, double limit) { return static_cast<double>(x) < limit; });
  return static_cast<std::int64_t>(sorted.end() - first);
}

std::vector<float> sorted_without_nan(const std::vector<float>& values) {
  std::vector<float> s;
  s.reserve(values.size());
  for (float v : values)
    if (!std::isnan(v)) s.push_back(v);
  std::sort(s.begin(), s.end());
  return s;
}

float share(std::int64_t count, std::int64_t total) {
  return static_cast<float>(static_cast<double>(count) / static_cast<double>(total));
}

// A float's bits as an unsigned key in the floats' order (-0 just below +0),
// for NaN-free values.
std::uint32_t order_key(float v) {
  const auto bits = bits_of<std::uint32_t>(v);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}
float key_value(std::uint32_t key) { return bits_of<float>((key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key); }

// A least-significant-digit radix sort of entries by key, the keys less
// the smallest one, in as few passes of at most MOST_DIGIT_BITS bits as
// their span needs, the bits shared evenly among the passes (so that each
// pass's counters and write streams stay few). The counts of every pass are
// taken as the entries are made (take), then sort() moves them. Equal keys
// keep no particular order of their rows.
class KeySort {
 public:
  // Keys from smallest_key to largest_key.
  KeySort(std::uint32_t smallest_key, std::uint32_t largest_key) : smallest_(smallest_key) {
    const int span = std::bit_width(largest_key - smallest_key);
    passes_ = (span + MOST_DIGIT_BITS - 1) / MOST_DIGIT_BITS;
    bits_ = passes_ == 0 ? 0 : (span + passes_ - 1) / passes_;
    mask_ = (1u << bits_) - 1;
    for (auto& c : count_) std::fill_n(c, mask_ + 1, 0u);
  }
  void take(std::uint32_t key) {
    const std::uint32_t v = key - smallest_;
    ++count_[0][v & mask_];
    ++count_[1][(v >> bits_) & mask_];
    ++count_[2][(v >> bits_ >> bits_) & mask_];
  }
  // Sorts entries[0..n), the keys taken, into the buffer it returns (entries or spare).
  const std::uint64_t* sort(std::uint64_t* entries, std::uint64_t* spare, std::size_t n) {
    // A few entries against the counters of every pass: a comparison sort costs less.
    if (n < FEW) {
      std::sort(entries, entries + n);
      return entries;
    }
    std::uint64_t* from = entries;
    std::uint64_t* to = spare;
    for (int pass = 0; pass < passes_; ++pass) {
      std::uint32_t* c = count_[pass];
      std::uint32_t sum = 0;
      for (std::uint32_t d = 0; d <= mask_; ++d) {
        const std::uint32_t here = c[d];
        c[d] = sum;
        sum += here;
      }
      const int shift = pass * bits_;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t e = from[i];
        to[c[((static_cast<std::uint32_t>(e >> 32) - smallest_) >> shift) & mask_]++] = e;
      }
      std::swap(from, to);
    }
    return from;
  }

 private:
  static constexpr int MOST_DIGIT_BITS = 11, MOST_PASSES = 3;
  static constexpr std::size_t FEW = 512;
  std::uint32_t smallest_;
  int passes_, bits_;
  std::uint32_t mask_;
  std::uint32_t count_[MOST_PASSES][1u << MOST_DIGIT_BITS];  // the digits in use cleared
};

// Steps first..end-1 of the stored form: observed_count[k] of each, and each
// row's count taken into smallest[b] (m[b] over these steps).
void count_range(const std::vector<float>& observed, const float* columns, std::size_t stride, std::size_t n,
                 double tolerance, std::size_t first_step, std::size_t end_step, std::vector<std::uint32_t>& smallest,
                 std::vector<std::uint32_t>& observed_count) {
  const auto rows = static_cast<std::uint32_t>(n);
  std::vector<std::uint64_t> entries(n), spare(n);
  std::vector<double> value(n);
  std::vector<std::uint32_t> count_of_row(n);
  const bool growing = tolerance >= 0.0 && tolerance < 0.5;
  for (std::size_t k = first_step; k < end_step; ++k) {
    // The step's smallest and largest number (a comparison with NaN is
    // false, so NaN is left out), a zero of either sign as the smallest key
    // for zero and the largest.
    const float* run = columns + k * stride;
    float lowest = observed[k] < HUGE_VALF ? observed[k] : HUGE_VALF;
    float highest = observed[k] > -HUGE_VALF ? observed[k] : -HUGE_VALF;
    for (std::size_t b = 1; b < n; ++b) {
      const float z = run[b - 1];
      lowest = z < lowest ? z : lowest;
      highest = z > highest ? z : highest;
    }
    if (!(lowest <= highest)) {  // NaN at every row
      observed_count[k] = rows;
      continue;
    }
    if (lowest == 0.0f) lowest = -0.0f;
    if (highest == 0.0f) highest = 0.0f;
    // The step's non-NaN statistics with their rows, sorted by value.
    KeySort sort(order_key(lowest), order_key(highest));
    std::size_t m = 0;
    const auto enter = [&](float z, std::size_t row) {
      const std::uint32_t key = order_key(z);
      entries[m] = (static_cast<std::uint64_t>(key) << 32) | row;
      if (std::isnan(z)) {
        count_of_row[row] = rows;
        return;
      }
      ++m;
      sort.take(key);
    };
    enter(observed[k], 0);
    for (std::size_t b = 1; b < n; ++b) enter(run[b - 1], b);
    const std::uint64_t* sorted = sort.sort(entries.data(), spare.data(), m);
    for (std::size_t i = 0; i < m; ++i)
      value[i] = static_cast<double>(key_value(static_cast<std::uint32_t>(sorted[i] >> 32)));
    // With a tolerance below 1/2 (a float's neighbours are far closer than
    // half its magnitude) thresholds grow with the values, so the first value
    // reaching each row's threshold only moves up through the sorted values;
    // for any other tolerance a walk down keeps the count right.
    // Growing, a threshold lies at or below its own value, so the walk up
    // stops at the latest there. Each count is stored by row, and taken
    // into the rows' smallest counts in row order below: a store alone does
    // not wait for its cache line.
    std::size_t first = 0;
    if (tolerance == 0.0) {  // each value its own threshold
      for (std::size_t i = 0; i < m; ++i) {
        while (value[first] < value[i]) ++first;
        count_of_row[static_cast<std::uint32_t>(sorted[i])] = static_cast<std::uint32_t>(m - first);
      }
    } else if (growing) {
      for (std::size_t i = 0; i < m; ++i) {
        const double t = threshold(value[i], tolerance);
        while (value[first] < t) ++first;
        count_of_row[static_cast<std::uint32_t>(sorted[i])] = static_cast<std::uint32_t>(m - first);
      }
    } else {
      for (std::size_t i = 0; i < m; ++i) {
        const double t = threshold(value[i], tolerance);
        while (first < m && value[first] < t) ++first;
        while (first > 0 && value[first - 1] >= t) --first;
        count_of_row[static_cast<std::uint32_t>(sorted[i])] = static_cast<std::uint32_t>(m - first);
      }
    }
    for (std::size_t b = 0; b < n; ++b) smallest[b] = std::min(smallest[b], count_of_row[b]);
    // The observed row's own count, over the same sorted values.
    if (std::isnan(observed[k])) {
      observed_count[k] = rows;
    } else {
      const double t = threshold(observed[k], tolerance);
      observed_count[k] = static_cast<std::uint32_t>(
          value.begin() + static_cast<std::ptrdiff_t>(m) -
          std::lower_bound(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(m), t));
    }
  }
}

// The counting's buffers take about 32 bytes a row in each thread: threads
// beyond the first count only while they add at most this much.
constexpr double THREADED_COUNTING_BYTES = 64.0 * (1 << 20);

// Steps first_step..end_step-1 as count_range counts them, shared among up
// to `threads` threads.
void count_range_threaded(const std::vector<float>& observed, const float* columns, std::size_t stride, std::size_t n,
                          double tolerance, std::size_t first_step, std::size_t end_step, std::int32_t threads,
                          std::vector<std::uint32_t>& smallest, std::vector<std::uint32_t>& observed_count) {
  const auto rows = static_cast<std::uint32_t>(n);
  const std::size_t steps = end_step - first_step;
  const double per_thread = 32.0 * static_cast<double>(n);
  const auto most = static_cast<std::size_t>(1.0 + THREADED_COUNTING_BYTES / per_thread);
  const std::size_t parts = std::min({static_cast<std::size_t>(std::max(threads, 1)), steps, most});
  if (parts <= 1) {
    count_range(observed, columns, stride, n, tolerance, first_step, end_step, smallest, observed_count);
    return;
  }
  // Each part counts its own steps into its own smallest counts; the
  // calling thread takes the first part and then the smallest of all.
  std::vector<std::vector<std::uint32_t>> part_smallest(parts - 1, std::vector<std::uint32_t>(n, rows));
  std::vector<std::exception_ptr> errors(parts);
  const auto step_of = [&](std::size_t part) { return first_step + part * steps / parts; };
  const auto count_part = [&](std::size_t part, std::vector<std::uint32_t>& into) {
    try {
      establish_numeric_settings();
      count_range(observed, columns, stride, n, tolerance, step_of(part), step_of(part + 1), into, observed_count);
    } catch (...) {
      errors[part] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  std::size_t started = 1;
  for (; started < parts; ++started) {
    try {
      helpers.emplace_back(count_part, started, std::ref(part_smallest[started - 1]));
    } catch (const std::system_error&) {
      break;  // the parts left are counted here
    }
  }
  count_range(observed, columns, stride, n, tolerance, step_of(0), step_of(1), smallest, observed_count);
  for (std::size_t part = started; part < parts; ++part)
    count_range(observed, columns, stride, n, tolerance, step_of(part), step_of(part + 1), part_smallest[part - 1],
                observed_count);
  for (std::thread& t : helpers) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  for (const auto& part : part_smallest)
    for (std::size_t b = 0; b < n; ++b) smallest[b] = std::min(smallest[b], part[b]);
}

// Whether `c` holds counts of steps none of which is `covered` yet, over n
// rows, each count at most n.
bool takes(const CountedSteps& c, const std::vector<bool>& covered, std::size_t n) {
  const auto L = static_cast<std::int32_t>(covered.size());
  if (c.first < 1 || c.last < c.first || c.last > L || c.fewest.size() != n ||
      c.observed_count.size() != static_cast<std::size_t>(c.last - c.first + 1))
    return false;
  for (std::int32_t k = c.first; k <= c.last; ++k)
    if (covered[static_cast<std::size_t>(k - 1)]) return false;
  const auto rows = static_cast<std::uint32_t>(n);
  const auto above = [rows](std::uint32_t v) { return v > rows; };
  return std::none_of(c.fewest.begin(), c.fewest.end(), above) &&
         std::none_of(c.observed_count.begin(), c.observed_count.end(), above);
}

// The stored form over row 0 (observed) and the first `runs` values of each
// step's column of runs (step k's row b at columns[k * stride + b - 1]): the
// steps `counted` covers taken from it, the others counted on up to
// `threads` threads.
std::vector<float> stored_form(const std::vector<float>& observed, const float* columns, std::size_t stride,
                               std::size_t runs, double tolerance, std::int32_t threads,
                               const std::vector<CountedSteps>& counted) {
  const std::size_t L = observed.size();
  const std::size_t n = runs + 1;
  const auto rows = static_cast<std::uint32_t>(n);
  // m[b] as a count of rows; a NaN statistic's count is all rows (p-value 1).
  std::vector<std::uint32_t> smallest(n, rows);
  std::vector<std::uint32_t> observed_count(L);
  std::vector<bool> covered(L, false);
  for (const CountedSteps& c : counted) {
    if (!takes(c, covered, n)) continue;
    for (std::size_t b = 0; b < n; ++b) smallest[b] = std::min(smallest[b], c.fewest[b]);
    for (std::int32_t k = c.first; k <= c.last; ++k) {
      covered[static_cast<std::size_t>(k - 1)] = true;
      observed_count[static_cast<std::size_t>(k - 1)] = c.observed_count[static_cast<std::size_t>(k - c.first)];
    }
  }
  // Each run of steps not covered, counted here.
  for (std::size_t k = 0; k < L;) {
    if (covered[k]) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < L && !covered[end]) ++end;
    count_range_threaded(observed, columns, stride, n, tolerance, k, end, threads, smallest, observed_count);
    k = end;
  }
  // at_most[c] = #{b : m[b] <= c}, from the counts of each smallest value.
  std::vector<std::uint32_t> at_most(n + 1, 0);
  for (std::uint32_t c : smallest) ++at_most[c];
  for (std::size_t c = 1; c <= n; ++c) at_most[c] += at_most[c - 1];
  std::vector<float> p(L);
  for (std::size_t k = 0; k < L; ++k) p[k] = share(at_most[observed_count[k]], rows);
  return p;
}

}  // namespace

bool FamilyWise::takes_two_batches(std::int32_t L, std::int64_t runs, const FamilyWiseLimits& limits) {
  const std::int32_t steps = L >= 1 && L <= MAXDIM ? L : 0;
  const std::int64_t first_batch = std::max<std::int64_t>(limits.first_batch, 1);
  // Per row: L stored floats, and 16 bytes for the counting. The counting's
  // buffers (the sorted entries with their rows, twice, the values as
  // doubles and two counts) take 32 bytes per row while p_adjusted() runs,
  // which the bound leaves to its margin: beside 99 steps of floats that is
  // 4 % more, beside one step twice the estimate.
  constexpr double COUNTING_BYTES = 2 * sizeof(float) + sizeof(std::int64_t);
  const double stored_bytes = (static_cast<double>(std::max<std::int64_t>(runs, 0)) + 1.0) *
                              (steps * static_cast<double>(sizeof(float)) + COUNTING_BYTES);
  return stored_bytes > static_cast<double>(limits.stored_bytes) && runs > first_batch;
}

FamilyWise::FamilyWise(const RealArray& ZOBS, std::int32_t L, std::int64_t runs, FamilyWiseLimits limits)
    : L_(L >= 1 && L <= MAXDIM ? L : 0),
      first_batch_(std::max<std::int64_t>(limits.first_batch, 1)),
      tie_tolerance_(limits.tie_tolerance) {
  two_batch_ = takes_two_batches(L_, runs, limits);
  observed_.resize(static_cast<std::size_t>(L_));
  for (std::int32_t k = 1; k <= L_; ++k) observed_[static_cast<std::size_t>(k - 1)] = ZOBS(k);
  // The columns are laid out for the runs announced, so that a run is L
  // stores; runs beyond them make the columns grow.
  const std::int64_t kept = two_batch_ ? first_batch_ : std::max<std::int64_t>(runs, 0);
  stride_ = static_cast<std::size_t>(kept);
  columns_.resize(static_cast<std::size_t>(L_) * stride_);
}

void FamilyWise::grow_columns() {
  const std::size_t stride = std::max<std::size_t>(2 * stride_, 16);
  std::vector<float> wider(static_cast<std::size_t>(L_) * stride);
  for (std::size_t k = 0; k < static_cast<std::size_t>(L_); ++k)
    std::copy_n(columns_.begin() + static_cast<std::ptrdiff_t>(k * stride_), stride_,
                wider.begin() + static_cast<std::ptrdiff_t>(k * stride));
  columns_ = std::move(wider);
  stride_ = stride;
}

void FamilyWise::add_run(const RealArray& ZPERM) {
  ++runs_added_;
  if (!streaming_) {
    const auto row = static_cast<std::size_t>(runs_added_ - 1);
    if (row == stride_) grow_columns();
    // Elements 1..L of the array, L <= MAXDIM, from its first.
    const float* z = &ZPERM(1);
    float* at = columns_.data() + row;
    for (std::size_t k = 0; k < static_cast<std::size_t>(L_); ++k) at[k * stride_] = z[k];
    if (two_batch_ && runs_added_ == first_batch_) start_streaming();
    return;
  }
  std::int64_t smallest = first_batch_ + 1;
  for (std::int32_t k = 1; k <= L_; ++k) smallest = std::min(smallest, reference_count(k, ZPERM(k)));
  for (std::size_t k = 0; k < counter_.size(); ++k)
    if (smallest <= observed_count_[k]) ++counter_[k];
}

void FamilyWise::start_streaming() {
  // Later runs are compared per step, so each column is sorted once; the
  // aligned batch stays for the stored form when no later run comes.
  reference_.clear();
  for (std::size_t k = 0; k < static_cast<std::size_t>(L_); ++k) {
    const auto first = columns_.begin() + static_cast<std::ptrdiff_t>(k * stride_);
    reference_.push_back(
        sorted_without_nan(std::vector<float>(first, first + static_cast<std::ptrdiff_t>(first_batch_))));
  }
  streaming_ = true;
  observed_count_.resize(static_cast<std::size_t>(L_));
  counter_.assign(static_cast<std::size_t>(L_), 0);
  for (std::int32_t k = 1; k <= L_; ++k)
    observed_count_[static_cast<std::size_t>(k - 1)] = reference_count(k, observed_[static_cast<std::size_t>(k - 1)]);
}

std::int64_t FamilyWise::reference_count(std::int32_t k, float z) const {
  if (std::isnan(z)) return first_batch_ + 1;
  return 1 + count_reaching(reference_[static_cast<std::size_t>(k - 1)], z, tie_tolerance_);
}

std::vector<float> FamilyWise::p_adjusted(std::int32_t threads) const { return p_adjusted(threads, {}); }

bool FamilyWise::stored() const {
  // Fewer runs than announced may end before any was streamed: the stored
  // form over the first batch is then the answer.
  return !streaming_ || runs_added_ == first_batch_;
}

bool FamilyWise::count_steps(std::int32_t first, std::int32_t last, std::vector<std::uint32_t>& fewest,
                             std::vector<std::uint32_t>& observed_count) const {
  if (runs_added_ == 0 || !stored() || first < 1 || last < first || last > L_) return false;
  const auto n = static_cast<std::size_t>(runs_added_) + 1;
  fewest.assign(n, static_cast<std::uint32_t>(n));
  std::vector<std::uint32_t> every_step(static_cast<std::size_t>(L_));
  count_range(observed_, columns_.data(), stride_, n, tie_tolerance_, static_cast<std::size_t>(first - 1),
              static_cast<std::size_t>(last), fewest, every_step);
  observed_count.assign(every_step.begin() + (first - 1), every_step.begin() + last);
  return true;
}

std::vector<float> FamilyWise::p_adjusted(std::int32_t threads, const std::vector<CountedSteps>& counted) const {
  if (runs_added_ == 0 || L_ == 0) return {};
  if (stored())
    return stored_form(observed_, columns_.data(), stride_, static_cast<std::size_t>(runs_added_), tie_tolerance_,
                       threads, counted);
  const std::int64_t rows = runs_added_ - first_batch_ + 1;
  std::vector<float> p(static_cast<std::size_t>(L_));
  for (std::size_t k = 0; k < p.size(); ++k) p[k] = share(1 + counter_[k], rows);
  return p;
}

std::int32_t family_wise_stable_step(const std::vector<float>& p_adjusted) {
  std::int32_t j = 1;
  for (std::size_t k = 0; k < p_adjusted.size(); ++k)
    if (p_adjusted[k] < SIGNIFICANCE_LEVEL) j = static_cast<std::int32_t>(k) + 2;
  return j;
}

}  // namespace permut
