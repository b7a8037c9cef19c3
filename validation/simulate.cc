/*
 * Draws random meta-analyses, runs the engine on them and counts how its verdicts come out.
 * measure_all cuts each measure into tasks and shares them among forked workers; a worker runs
 * simulate per task and sends each Tally through its pipe as a line of text, which the parent adds
 * to its measure's total. A data set's random stream starts from the run's seed, the design's name
 * and the data set's index alone, so the split does not change the counts. The order of the draws
 * is part of the result: moving or adding one changes the numbers that follow it.
 */
#include "validation/simulate.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "engine/analysis.h"
#include "engine_core/significance.h"

namespace permut::validation {
namespace {

// The model of the simulated studies.
constexpr double MEAN_LOG_OR = -0.2;   // the mean true log odds ratio
constexpr double TAU = 0.2;            // between-study standard deviation (tau^2 = 0.04)
constexpr double SMALLEST_STUDY = 40;  // subjects, drawn log-uniformly between these
constexpr double LARGEST_STUDY = 4000;
constexpr double LOWEST_RISK = 0.05;  // control-arm event risk, uniform between these
constexpr double HIGHEST_RISK = 0.30;
constexpr double LOWEST_RARE_RISK = 0.005;  // the rare events' control risks
constexpr double HIGHEST_RARE_RISK = 0.03;

// splitmix64: a small generator whose stream is the same on every platform;
// one per data set, seeded from the run's seed, the design and the index.
class Stream {
 public:
  explicit Stream(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // The half keeps the smallest value at 2^-54 instead of 0, so the logarithm in normal() stays
  // finite.
  double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }  // in (0, 1)
  double normal() {                                                                   // Box-Muller, one of the pair
    // The two initialisers run left to right, so u is the earlier draw on every platform.
    const double u = uniform(), v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }

 private:
  std::uint64_t s_;
};

// Multiplying by an odd constant and the splitmix64 step are both one-to-one on 64 bits, so for a
// fixed a different b give different results: no two data sets of a design start from the same
// seed.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) { return Stream(a ^ (b * 0xff51afd7ed558ccdULL)).next(); }

// The seed takes the design's name and not its place in the list: reordering designs keeps their
// data, renaming one draws new data. Going through unsigned char makes the hash independent of
// whether char is signed.
std::uint64_t name_hash(const std::string& name) {  // FNV-1a
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// What the analysis gets to see of a study: the observed log odds ratio, sampling error included,
// and its variance.
struct Study {
  double log_or, var;
  std::int32_t subjects;
};

// The true log odds ratio's departure from the mean at position i of n.
double effect_at(const Design& design, std::int32_t i, std::int32_t n) {
  const double x = static_cast<double>(i);
  switch (design.effect) {
    case Effect::None:
      return 0.0;
    case Effect::Drift:
      // Centred, so the departures cancel over the studies: n = 5 gives -0.5, -0.25, 0, 0.25, 0.5.
      // One study alone would divide 0 by 0, hence the test of n.
      return n > 1 ? DRIFT * (x / static_cast<double>(n - 1) - 0.5) : 0.0;
    case Effect::EarlyChange:
      return i < changed_studies(design) ? EARLY_SHIFT : 0.0;
    case Effect::RisePlateau: {
      const double h = static_cast<double>(changed_studies(design));
      // The rise ends at the mean instead of starting there: with n = 10, h is 5 and the
      // departures are -1, -0.8, -0.6, -0.4, -0.2, then 0 from i = 5 on.
      return -RISE * (1.0 - std::min(x, h) / h);
    }
  }
  return 0.0;
}

// Takes one draw per trial whatever p is, so the stream moves on by the same amount for any risk.
std::int32_t binomial(std::int32_t trials, double p, Stream& rng) {
  std::int32_t hits = 0;
  for (std::int32_t t = 0; t < trials; ++t) hits += rng.uniform() < p ? 1 : 0;
  return hits;
}

// One study's log odds ratio and its variance from event counts drawn per arm;
// a study with a zero cell gets 1/2 added to each of its four cells.
Study rare_study(double theta, double risk, std::int32_t subjects, Stream& rng) {
  const std::int32_t control_n = subjects / 2, treated_n = subjects - control_n;
  // The effect acts on the odds, which are then turned back into a risk: a control risk of 0.02
  // with theta = ln 2 gives odds of 0.0408 and a treated risk of 0.0392.
  const double odds = risk / (1.0 - risk) * std::exp(theta);
  const std::int32_t c = binomial(control_n, risk, rng), t = binomial(treated_n, odds / (1.0 + odds), rng);
  double a = t, b = treated_n - t, cc = c, d = control_n - c;
  // A zero cell would make the logarithm or the variance infinite. With 40 subjects, t = 0 and c =
  // 1, the cells 0, 20, 1, 19 become 0.5, 20.5, 1.5, 19.5, for a log odds ratio of -1.15 and a
  // variance of 2.77.
  if (a == 0 || b == 0 || cc == 0 || d == 0) a += 0.5, b += 0.5, cc += 0.5, d += 0.5;
  return {std::log(a * d / (b * cc)), 1 / a + 1 / b + 1 / cc + 1 / d, subjects};
}

std::vector<Study> draw_studies(const Design& design, std::int32_t n, Stream& rng) {
  std::vector<Study> s(static_cast<std::size_t>(n));
  const double lowest = design.rare_events ? LOWEST_RARE_RISK : LOWEST_RISK;
  const double highest = design.rare_events ? HIGHEST_RARE_RISK : HIGHEST_RISK;
  for (std::int32_t i = 0; i < n; ++i) {
    // Uniform on the log scale: a draw of 0.5 gives 400 subjects, the geometric mean of 40 and
    // 4000.
    const double size = std::exp(std::log(SMALLEST_STUDY) + rng.uniform() * std::log(LARGEST_STUDY / SMALLEST_STUDY));
    const double risk = lowest + rng.uniform() * (highest - lowest);
    const auto subjects = static_cast<std::int32_t>(std::lround(size));
    const double theta = MEAN_LOG_OR + effect_at(design, i, n) + TAU * rng.normal();
    if (design.rare_events) {
      s[static_cast<std::size_t>(i)] = rare_study(theta, risk, subjects, rng);
    } else {
      // Two arms of half the subjects each: var(log OR) = 4 / (n p (1 - p)).
      const double var = 4.0 / (static_cast<double>(subjects) * risk * (1.0 - risk));
      // Sampling error comes on top of the between-study spread already in theta: 400 subjects at
      // a risk of 0.2 give var = 0.0625, a standard error of 0.25.
      s[static_cast<std::size_t>(i)] = {theta + std::sqrt(var) * rng.normal(), var, subjects};
    }
  }
  // Sorting comes after the drawing, so a study keeps the effect of the position it was drawn at.
  // The stable sort leaves studies of equal size in drawing order, which fixes the result on every
  // platform.
  if (design.small_first)
    std::stable_sort(s.begin(), s.end(), [](const Study& a, const Study& b) { return a.subjects < b.subjects; });
  return s;
}

// Loops because a pipe may take only part of the text at once. A failed write ends the whole
// process, and the status 3 makes the parent's check in measure_all fail.
void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w <= 0) ::_exit(3);
    done += static_cast<std::size_t>(w);
  }
}

// Returns at end of file, which a pipe reaches only when no process holds its write end open any
// more.
std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(r));
  return text;
}

// The counts of a tally beside its per-step counts, in one order for adding,
// writing and reading.
constexpr std::array<std::int64_t Tally::*, 7> COUNTS = {
    &Tally::data_sets,        &Tally::some_below,  &Tally::claim,
    &Tally::claim_wrong,      &Tally::trend_below, &Tally::swap_verdict_differs,
    &Tally::swap_any_differs,
};

// The task's index, the seven counts, the number of steps, then the per-step counts: "5 250 40 12
// 0 9 0 0 2 30 15" is task 5 with two steps. The reading loop in measure_all must follow the same
// order.
std::string serialise(std::size_t task, const Tally& t) {
  std::ostringstream out;
  out << task;
  for (const auto field : COUNTS) out << ' ' << t.*field;
  out << ' ' << t.step_below.size();
  for (std::int64_t c : t.step_below) out << ' ' << c;
  out << '\n';
  return out.str();
}

}  // namespace

void Tally::add(const Tally& other) {
  // Lets a fresh tally, whose step counts are still empty, take its first addend. Counts are
  // matched by step index, so a sum makes sense only within one design.
  if (step_below.size() < other.step_below.size()) step_below.resize(other.step_below.size(), 0);
  for (std::size_t k = 0; k < other.step_below.size(); ++k) step_below[k] += other.step_below[k];
  for (const auto field : COUNTS) this->*field += other.*field;
}

std::int32_t changed_studies(const Design& design) {
  const double n = static_cast<double>(design.steps.back());
  switch (design.effect) {
    case Effect::EarlyChange:
      // The subtraction keeps a product that rounding left just above a whole number from being
      // rounded up by one. 10 studies give 2 changed ones, 12 give 3 (from 2.4).
      return static_cast<std::int32_t>(std::ceil(EARLY_SHARE * n - 1e-9));
    case Effect::RisePlateau:
      return static_cast<std::int32_t>(std::ceil(n / 2 - 1e-9));
    case Effect::None:
    case Effect::Drift:
      break;
  }
  return 0;
}

std::int32_t first_true_step(const Design& design) {
  // With 0, simulate counts no claim of these designs as wrong.
  if (design.small_first || design.effect == Effect::Drift) return 0;
  const std::int32_t changed = changed_studies(design);
  const auto L = static_cast<std::int32_t>(design.steps.size()) - 1;
  // H_k fixes the first K(k - 1) studies (none for H_1) and shuffles the rest.
  for (std::int32_t k = 1; k <= L; ++k)
    if (k == 1 ? changed == 0 : design.steps[static_cast<std::size_t>(k - 2)] >= changed) return k;
  // Reached when the changed studies are not yet all pooled at step L - 1: steps 3, 6, 10 with a
  // plateau from the sixth study have 5 changed studies, but H_2, the last hypothesis, fixes only
  // 3.
  return 0;
}

std::int32_t runs_for(const Design& design, const Settings& settings) {
  const auto L = static_cast<std::int32_t>(design.steps.size()) - 1;
  return std::max(settings.runs, 50 * L);
}

namespace {

// Whether two analyses of one data set (the arms swapped) read differently:
// the verdict's step, and any p-value besides.
struct Difference {
  bool verdict = false, any = false;
};

// Values are compared exactly, without a tolerance, so a change in the last bit of a p-value
// counts. Once a difference is found the later comparisons are skipped; unequal step counts thus
// never lead to an index past the end of b.
Difference compare(const engine::Result& a, const engine::Result& b) {
  Difference d;
  d.verdict = a.location_step != b.location_step || a.stable_step != b.stable_step;
  d.any = d.verdict || a.steps.size() != b.steps.size();
  for (std::size_t j = 0; !d.any && j < a.steps.size(); ++j) {
    const engine::Step &x = a.steps[j], &y = b.steps[j];
    d.any = x.p_value != y.p_value || x.p_adjusted != y.p_adjusted || x.p_local != y.p_local ||
            x.order_matters != y.order_matters;
  }
  if (!d.any && a.trend.has_value() != b.trend.has_value()) d.any = true;
  if (!d.any && a.trend) d.any = a.trend->p_value != b.trend->p_value;
  return d;
}

engine::Result analyse_or_throw(const engine::Input& in, const Design& design, std::int32_t i) {
  engine::Result r = engine::analyse(in);
  if (r.stop)
    throw std::runtime_error(design.name + ": data set " + std::to_string(i) + " stopped: " + r.stop->message);
  return r;
}

}  // namespace

Tally simulate(const Design& design, const Task& task, const Settings& settings) {
  const auto steps = static_cast<std::int32_t>(design.steps.size());
  const std::int32_t n = design.steps.back();
  const std::int32_t L = steps - 1;
  const std::int32_t true_from = first_true_step(design);
  Tally tally;
  tally.step_below.assign(static_cast<std::size_t>(L), 0);
  for (std::int32_t i = task.first; i < task.first + task.count; ++i) {
    // The method and the task's bounds stay out of the seed, so the methods are measured on the
    // same data sets.
    const std::uint64_t seed = mix(mix(settings.seed, name_hash(design.name)), static_cast<std::uint64_t>(i));
    Stream rng(seed);
    engine::Input in;
    for (const Study& st : draw_studies(design, n, rng)) {
      in.odds_ratio.push_back(static_cast<float>(std::exp(st.log_or)));
      in.variance.push_back(static_cast<float>(st.var));
      in.subjects.push_back(st.subjects);
    }
    for (std::int32_t s : design.steps) in.year_step.push_back(static_cast<float>(s));
    in.runs = runs_for(design, settings);
    in.seed = static_cast<std::int32_t>(1 + mix(seed, 0x5eed) % 2147483646ULL);  // 1..2^31 - 2, as the program's
    in.keep_steps = task.method == Method::KeepSteps;
    in.analysis = task.method == Method::Recommended ? engine::Analysis::Recommended : engine::Analysis::Classic;
    const engine::Result r = analyse_or_throw(in, design, i);

    bool any = false;
    // The last step, which pools every study, is left out.
    for (std::int32_t k = 1; k <= L; ++k) {
      // The program's reading: a p-value below the level is not "sig".
      if (*r.steps[static_cast<std::size_t>(k - 1)].p_value < SIGNIFICANCE_LEVEL) {
        ++tally.step_below[static_cast<std::size_t>(k - 1)];
        any = true;
      }
    }
    tally.some_below += any ? 1 : 0;
    // The last step at which the verdict says the order mattered: m - 1, or j* - 1.
    const std::int32_t reach = (task.method == Method::Recommended ? r.location_step : r.stable_step) - 1;
    tally.claim += reach >= 1 ? 1 : 0;
    // With true_from = 2, a reach of 1 is a correct claim and a reach of 2 a wrong one. Without an
    // effect true_from is 1, so each claim is wrong.
    tally.claim_wrong += true_from >= 1 && reach >= true_from ? 1 : 0;
    if (r.trend && r.trend->p_value) tally.trend_below += *r.trend->p_value < SIGNIFICANCE_LEVEL ? 1 : 0;
    if (task.arm_swap) {
      // The copy keeps the permutation seed and the number of runs, so only the odds ratios differ
      // between the two analyses.
      engine::Input swapped = in;
      for (float& x : swapped.odds_ratio) x = static_cast<float>(1.0 / static_cast<double>(x));
      const Difference d = compare(r, analyse_or_throw(swapped, design, i));
      tally.swap_verdict_differs += d.verdict ? 1 : 0;
      tally.swap_any_differs += d.any ? 1 : 0;
    }
    ++tally.data_sets;
  }
  return tally;
}

std::vector<Tally> measure_all(const std::vector<Design>& designs, const std::vector<Measure>& measures,
                               const Settings& settings, int jobs) {
  // Each measure in pieces, so that the workers finish at about the same time.
  constexpr std::int32_t PIECES = 8;
  std::vector<Task> tasks;
  std::vector<std::size_t> owner;
  for (std::size_t m = 0; m < measures.size(); ++m) {
    const std::int32_t own = designs[measures[m].design].data_sets;
    // A design's own number can only lower the settings' number, never raise it.
    const std::int32_t sets = own > 0 ? std::min(own, settings.data_sets) : settings.data_sets;
    // Rounded up, so there are at most 8 pieces: 2000 sets make 8 of 250, 100 sets make 7 of 13
    // and one of 9, 3 sets make 3 of 1.
    const std::int32_t per = std::max<std::int32_t>(1, (sets + PIECES - 1) / PIECES);
    for (std::int32_t first = 0; first < sets; first += per) {
      tasks.push_back(
          {measures[m].design, measures[m].method, first, std::min(per, sets - first), measures[m].arm_swap});
      owner.push_back(m);
    }
  }
  std::vector<Tally> result(measures.size());
  const auto run_one = [&](std::size_t t) { return simulate(designs[tasks[t].design], tasks[t], settings); };
  if (jobs <= 1) {
    for (std::size_t t = 0; t < tasks.size(); ++t) result[owner[t]].add(run_one(t));
    return result;
  }
  std::vector<int> fds;
  std::vector<pid_t> pids;
  for (int w = 0; w < jobs; ++w) {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      // The worker never returns into the caller's code: a failure is its exit status.
      int status = 0;
      ::close(p[0]);
      try {
        // Worker w takes every jobs-th task: of 3 workers, worker 1 runs tasks 1, 4, 7 and so on.
        // The fork copied the task list, so nothing has to be sent to the worker.
        for (std::size_t t = static_cast<std::size_t>(w); t < tasks.size(); t += static_cast<std::size_t>(jobs))
          write_all(p[1], serialise(t, run_one(t)));
      } catch (const std::exception& e) {
        write_all(2, std::string("permut-validation: ") + e.what() + "\n");
        status = 2;
      }
      ::close(p[1]);
      ::_exit(status);
    }
    ::close(p[1]);
    // The parent's write end is closed by now; left open, it would keep read_all from ever seeing
    // the end of the text.
    fds.push_back(p[0]);
    pids.push_back(pid);
  }
  std::size_t received = 0;
  bool failed = false;
  for (std::size_t w = 0; w < fds.size(); ++w) {
    // Reading comes before waitpid: a worker blocked on a full pipe could not exit, and the two
    // would wait for each other.
    std::istringstream in(read_all(fds[w]));
    ::close(fds[w]);
    std::size_t t = 0, L = 0;
    Tally tally;
    for (;;) {
      if (!(in >> t)) break;
      for (const auto field : COUNTS) in >> tally.*field;
      if (!(in >> L)) break;
      tally.step_below.assign(L, 0);
      for (auto& c : tally.step_below) in >> c;
      if (t >= tasks.size())
        failed = true;
      else
        result[owner[t]].add(tally), ++received;
    }
    int status = 0;
    // A worker killed by a signal has no exit status, so WIFEXITED is asked first; either way its
    // results are not used.
    if (::waitpid(pids[w], &status, 0) != pids[w] || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
  }
  // Checked only after all workers are read and waited for. The count also catches a task whose
  // line never arrived.
  if (failed || received != tasks.size()) throw std::runtime_error("a worker process failed");
  return result;
}

// Unlike p plus or minus z standard errors, the interval keeps a width at the ends: 0 of 400 gives
// 0 to 0.0095, and 20 of 400 gives 0.033 to 0.076. Without data the answer is the whole range.
Limits binomial_limits(std::int64_t hits, std::int64_t n) {
  if (n <= 0) return {0.0, 1.0};
  constexpr double z = 1.959964;  // two-sided 95 % normal quantile
  const double nn = static_cast<double>(n), p = static_cast<double>(hits) / nn;
  const double centre = (p + z * z / (2 * nn)) / (1 + z * z / nn);
  const double half = z * std::sqrt(p * (1 - p) / nn + z * z / (4 * nn * nn)) / (1 + z * z / nn);
  return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

}  // namespace permut::validation
