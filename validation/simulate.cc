#include "validation/simulate.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "engine/analysis.h"
#include "core/significance.h"

namespace permut::validation {
namespace {

// The model of the simulated studies.
constexpr double MEAN_LOG_OR = -0.2;   // the mean true log odds ratio
constexpr double TAU = 0.2;            // between-study standard deviation (tau^2 = 0.04)
constexpr double SMALLEST_STUDY = 40;  // subjects, drawn log-uniformly between these
constexpr double LARGEST_STUDY = 4000;
constexpr double LOWEST_RISK = 0.05;  // control-arm event risk, uniform between these
constexpr double HIGHEST_RISK = 0.30;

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
  double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }  // in (0, 1)
  double normal() {                                                                   // Box-Muller, one of the pair
    const double u = uniform(), v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }

 private:
  std::uint64_t s_;
};

std::uint64_t mix(std::uint64_t a, std::uint64_t b) { return Stream(a ^ (b * 0xff51afd7ed558ccdULL)).next(); }

std::uint64_t name_hash(const std::string& name) {  // FNV-1a
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
  return h;
}

struct Study {
  double log_or, var;
  std::int32_t subjects;
};

std::vector<Study> draw_studies(const Design& design, std::int32_t n, Stream& rng) {
  std::vector<Study> s(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    const double size = std::exp(std::log(SMALLEST_STUDY) + rng.uniform() * std::log(LARGEST_STUDY / SMALLEST_STUDY));
    const double risk = LOWEST_RISK + rng.uniform() * (HIGHEST_RISK - LOWEST_RISK);
    const auto subjects = static_cast<std::int32_t>(std::lround(size));
    // Two arms of half the subjects each: var(log OR) = 4 / (n p (1 - p)).
    const double var = 4.0 / (static_cast<double>(subjects) * risk * (1.0 - risk));
    const double position = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) - 0.5 : 0.0;
    const double theta = MEAN_LOG_OR + design.drift * position + TAU * rng.normal();
    s[static_cast<std::size_t>(i)] = {theta + std::sqrt(var) * rng.normal(), var, subjects};
  }
  if (design.small_first)
    std::stable_sort(s.begin(), s.end(), [](const Study& a, const Study& b) { return a.subjects < b.subjects; });
  return s;
}

void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w <= 0) ::_exit(3);
    done += static_cast<std::size_t>(w);
  }
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(r));
  return text;
}

std::string serialise(std::size_t task, const Tally& t) {
  std::ostringstream out;
  out << task << ' ' << t.data_sets << ' ' << t.some_below << ' ' << t.family_below << ' ' << t.step_below.size();
  for (std::int64_t c : t.step_below) out << ' ' << c;
  out << '\n';
  return out.str();
}

}  // namespace

void Tally::add(const Tally& other) {
  if (step_below.size() < other.step_below.size()) step_below.resize(other.step_below.size(), 0);
  for (std::size_t k = 0; k < other.step_below.size(); ++k) step_below[k] += other.step_below[k];
  data_sets += other.data_sets;
  some_below += other.some_below;
  family_below += other.family_below;
}

Tally simulate(const Design& design, const Task& task, const Settings& settings) {
  const auto steps = static_cast<std::int32_t>(design.steps.size());
  const std::int32_t n = design.steps.back();
  const std::int32_t L = steps - 1;
  Tally tally;
  tally.step_below.assign(static_cast<std::size_t>(L), 0);
  for (std::int32_t i = task.first; i < task.first + task.count; ++i) {
    const std::uint64_t seed = mix(mix(settings.seed, name_hash(design.name)), static_cast<std::uint64_t>(i));
    Stream rng(seed);
    engine::Input in;
    for (const Study& st : draw_studies(design, n, rng)) {
      in.odds_ratio.push_back(static_cast<float>(std::exp(st.log_or)));
      in.variance.push_back(static_cast<float>(st.var));
      in.subjects.push_back(st.subjects);
    }
    for (std::int32_t s : design.steps) in.year_step.push_back(static_cast<float>(s));
    in.runs = settings.runs;
    in.seed = static_cast<std::int32_t>(1 + mix(seed, 0x5eed) % 2147483646ULL);  // 1..2^31 - 2, as the program's
    in.keep_steps = task.keep_steps;
    const engine::Result r = engine::analyse(in);
    if (r.stop)
      throw std::runtime_error(design.name + ": data set " + std::to_string(i) + " stopped: " + r.stop->message);

    bool any = false;
    for (std::int32_t k = 1; k <= L; ++k) {
      // The program's reading: a p-value below the level is not "sig".
      if (*r.steps[static_cast<std::size_t>(k - 1)].p_value < SIGNIFICANCE_LEVEL) {
        ++tally.step_below[static_cast<std::size_t>(k - 1)];
        any = true;
      }
    }
    tally.some_below += any ? 1 : 0;
    tally.family_below += r.stable_step > 1 ? 1 : 0;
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
    const std::int32_t per = std::max<std::int32_t>(1, (settings.data_sets + PIECES - 1) / PIECES);
    for (std::int32_t first = 0; first < settings.data_sets; first += per) {
      tasks.push_back({measures[m].design, measures[m].keep_steps, first, std::min(per, settings.data_sets - first)});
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
    fds.push_back(p[0]);
    pids.push_back(pid);
  }
  std::size_t received = 0;
  bool failed = false;
  for (std::size_t w = 0; w < fds.size(); ++w) {
    std::istringstream in(read_all(fds[w]));
    ::close(fds[w]);
    std::size_t t = 0, L = 0;
    Tally tally;
    while (in >> t >> tally.data_sets >> tally.some_below >> tally.family_below >> L) {
      tally.step_below.assign(L, 0);
      for (auto& c : tally.step_below) in >> c;
      if (t >= tasks.size())
        failed = true;
      else
        result[owner[t]].add(tally), ++received;
    }
    int status = 0;
    if (::waitpid(pids[w], &status, 0) != pids[w] || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
  }
  if (failed || received != tasks.size()) throw std::runtime_error("a worker process failed");
  return result;
}

Limits binomial_limits(std::int64_t hits, std::int64_t n) {
  if (n <= 0) return {0.0, 1.0};
  constexpr double z = 1.959964;  // two-sided 95 % normal quantile
  const double nn = static_cast<double>(n), p = static_cast<double>(hits) / nn;
  const double centre = (p + z * z / (2 * nn)) / (1 + z * z / nn);
  const double half = z * std::sqrt(p * (1 - p) / nn + z * z / (4 * nn * nn)) / (1 + z * z / nn);
  return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

}  // namespace permut::validation
