// The permutation runs' counting and the significance report.
#include "stability/runs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "meta/meta.h"
#include "random/permute.h"
#include "support/run_program.h"
#include "driver/transcript.h"
#include "textio/list_writer.h"

namespace permut {
namespace {

// A ListWriter whose records go to a file, read back as one string.
class Captured {
 public:
  Captured() : path_(dir_.path() + "/out"), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
  ~Captured() { ::close(fd_); }
  ListWriter& writer() { return writer_; }
  std::string text() const { return testing::read_file(path_); }

 private:
  testing::TempDir dir_;
  std::string path_;
  int fd_;
  ListWriter writer_{fd_};
};

float f(double x) { return static_cast<float>(x); }

// The runs' choices with each run's "run=" record written to `out`.
RunChoices announced(Captured& out, RunChoices choices = {}) {
  choices.announce = [&out](std::int64_t r) { print_run(out.writer(), r); };
  return choices;
}

std::string sig_row(int j, float zobs, float p) {
  return format_integer(j) + format_real(zobs) + " sig" + format_real(p);
}

TEST(SignificanceReport, OneOfTwentyIsPrintedAndOneOfTwentyOneIsNot) {
  struct Case {
    std::int32_t NRUNS;
    std::vector<std::int64_t> counts;
    std::vector<std::string> records;
    std::vector<float> p;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {20,
       {1, 0, 20, 1},
       {"  ", sig_row(1, 1.5f, 0.05f), sig_row(3, 3.5f, 1.0f), sig_row(4, 4.5f, 0.05f)},
       {0.05f, 0.0f, 1.0f, 0.05f}},
      {21, {1, 0, 20, 1}, {"  ", sig_row(3, 3.5f, f(20.0 / 21))}, {f(1.0 / 21), 0.0f, f(20.0 / 21), f(1.0 / 21)}},
      // Without runs nothing is counted.
      {0, {0, 0, 0, 0}, {"  "}, {nan, nan, nan, nan}},
      {-3, {0, 0, 0, 0}, {"  "}, {0.0f, 0.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.NRUNS);
    auto d = std::make_unique<ProgramData>();
    d->NSTEPS = 5;
    d->NRATIOS = 4.0f;
    d->NRUNS = c.NRUNS;
    for (int j = 1; j <= 4; ++j) {
      d->exceed_count(j) = c.counts[j - 1];
      d->ZOBS(j) = static_cast<float>(j) + 0.5f;
    }
    Captured out;
    p_values(*d);
    print_significance(out.writer(), *d);
    EXPECT_EQ(out.text(), testing::crlf(c.records));
    for (int j = 1; j <= 4; ++j) {
      if (std::isnan(c.p[j - 1]))
        EXPECT_TRUE(std::isnan(d->EXCEED(j)));
      else
        EXPECT_EQ(d->EXCEED(j), c.p[j - 1]) << j;
    }
  }
}

TEST(SignificanceReport, CountsBeyondFloatPrecisionStayExact) {
  auto d = std::make_unique<ProgramData>();
  d->NSTEPS = 2;
  d->NRATIOS = 1.0f;
  d->NRUNS = 2000000000;
  d->exceed_count(1) = 100000001;  // a float count would have stopped at 2^24
  Captured out;
  p_values(*d);
  print_significance(out.writer(), *d);
  EXPECT_EQ(d->EXCEED(1), static_cast<float>(100000001.0 / 2000000000.0));
  EXPECT_EQ(out.text(), testing::crlf({"  ", sig_row(1, 0.0f, d->EXCEED(1))}));
}

// The studies (odds ratio, variance, subjects) and the step boundaries,
// pooled in `work` and with the observed statistic formed: ready for the runs.
struct Study {
  float odds_ratio, variance;
  std::int32_t subjects;
};
std::unique_ptr<ProgramData> pooled(const std::vector<Study>& studies, const std::vector<float>& boundaries,
                                    std::int32_t runs, MetaWorkspace& work) {
  auto d = std::make_unique<ProgramData>();
  d->NSTUDIES = static_cast<std::int32_t>(studies.size());
  d->NSTEPS = static_cast<std::int32_t>(boundaries.size());
  d->NRUNS = runs;
  d->NRATIOS = static_cast<float>(d->NSTEPS - 1);
  for (int i = 1; i <= d->NSTUDIES; ++i) {
    const Study& study = studies[static_cast<std::size_t>(i - 1)];
    d->OR(i) = study.odds_ratio;
    d->VAR(i) = study.variance;
    d->NSUBJ(i) = study.subjects;
    d->STUDYIDX(i) = i;
  }
  for (int j = 1; j <= d->NSTEPS; ++j) d->YEARSTEP(j) = boundaries[static_cast<std::size_t>(j - 1)];
  META({.OR = d->OR,
        .VAR = d->VAR,
        .YEARSTEP = d->YEARSTEP,
        .NSUBJ = d->NSUBJ,
        .POOLED = d->POOLED,
        .POOLEDSE = d->POOLEDSE,
        .CUMSUBJ = d->CUMSUBJ,
        .NSTUDIES = d->NSTUDIES,
        .NSTEPS = d->NSTEPS},
       work);
  observed_statistic(*d);
  return d;
}

// Six studies in four steps of 1, 1, 2 and 2 studies, study i with the odds
// ratio and variance that `study(i)` gives and 10 i subjects.
template <typename OddsRatioAndVariance>
std::unique_ptr<ProgramData> six_studies_in_four_steps(std::int32_t runs, OddsRatioAndVariance study,
                                                       MetaWorkspace& work) {
  std::vector<Study> studies;
  for (int i = 1; i <= 6; ++i) {
    const auto [odds_ratio, variance] = study(i);
    studies.push_back({odds_ratio, variance, 10 * i});
  }
  return pooled(studies, {1, 2, 4, 6}, runs, work);
}

TEST(PermutationRuns, TiesCountAndWholeBoundariesKeepTheirTotal) {
  // Identical studies: every rearrangement pools to the same odds ratio, so
  // every permuted statistic equals the observed 0.
  MetaWorkspace work;
  auto d = six_studies_in_four_steps(
      3,
      [](int) {
        return std::pair{0.7f, 0.3f};
      },
      work);
  Captured out;
  ClockDraw stream;
  EXPECT_TRUE(permutation_runs(*d, stream, work, announced(out)));
  EXPECT_EQ(out.text(), testing::crlf({" run=           1", " run=           2", " run=           3"}));
  for (int j = 1; j <= 3; ++j) {
    EXPECT_EQ(d->ZOBS(j), 0.0f);
    EXPECT_EQ(d->ZPERM(j), 0.0f);
    EXPECT_EQ(d->exceed_count(j), 3) << j;
  }
  EXPECT_EQ(d->YEARSTEP(4), 6.0f);
  std::vector<float> sizes;
  for (int j = 1; j <= 4; ++j) sizes.push_back(d->YEARSTEP(j) - (j > 1 ? d->YEARSTEP(j - 1) : 0.0f));
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<float>{1, 1, 2, 2}));
  std::vector<std::int32_t> order;
  for (int i = 1; i <= 6; ++i) order.push_back(d->PSTUDYIDX(i));
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(PermutationRuns, KeptStepsPoolAtTheObservedBoundariesAndDrawOnlyForTheOrder) {
  const auto data = [] {
    MetaWorkspace observed;
    return six_studies_in_four_steps(
        5,
        [](int i) {
          const float x = static_cast<float>(i);
          return std::pair{0.3f + 0.2f * x, 0.1f * x};
        },
        observed);
  };
  auto kept = data();
  std::vector<std::vector<float>> seen;
  ClockDraw stream;
  MetaWorkspace work;
  seed_runs(stream, 12345);
  permutation_runs(*kept, stream, work, {.keep_steps = true, .observe = [&](const RealArray& Z) {
                                           seen.push_back({Z(1), Z(2), Z(3)});
                                         }});
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.back(), (std::vector<float>{kept->ZPERM(1), kept->ZPERM(2), kept->ZPERM(3)}));
  for (int j = 1; j <= 4; ++j) EXPECT_EQ(kept->YEARSTEP(j), (std::vector<float>{1, 2, 4, 6})[j - 1]);
  // Ten rearrangements of the order per run, one draw each, and none for the steps.
  const float after_runs = stream.draw(0);
  ClockDraw again;
  seed_runs(again, 12345);
  again.advance(5 * 10);
  EXPECT_EQ(after_runs, again.draw(0));

  // The runs that also rearrange the steps draw twice as often.
  auto shuffled = data();
  seed_runs(stream, 12345);
  permutation_runs(*shuffled, stream, work);
  const float after_shuffled_runs = stream.draw(0);
  seed_runs(again, 12345);
  again.advance(5 * 20);
  EXPECT_EQ(after_shuffled_runs, again.draw(0));
}

// The largest run count ends after run 2147483647 instead of wrapping to
// negative run numbers and running for ever.
TEST(PermutationRuns, TheLargestRunCountEndsAfterItsLastRun) {
  MetaWorkspace work;
  auto d = pooled({{0.7f, 0.3f, 10}, {0.7f, 0.3f, 10}}, {1, 2}, 2147483647, work);
  Captured out;
  ClockDraw stream;
  permutation_runs(*d, stream, work, announced(out, {.first_run = 2147483646}));
  EXPECT_EQ(out.text(), testing::crlf({" run=  2147483646", " run=  2147483647"}));
  EXPECT_EQ(d->exceed_count(1), 2);
}

TEST(ObservedStatistic, FewerThanTwoStepsStopInsideZstatAfterThePooledTable) {
  testing::TempDir dir;
  dir.write("OR.txt", "0.5\n0.7\n");
  dir.write("VAR.txt", "0.2\n0.3\n");
  dir.write("NoSubjects.txt", "10\n20\n");
  dir.write("YearStep.txt", "2\n");
  const testing::RunResult r = testing::run_permut(dir, {.input = "2\n1\n0\n"});
  EXPECT_EQ(r.exit_status, 161);
  const std::string tail = "          year pooled(y)\r\n           1";
  EXPECT_NE(r.out.find(tail), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 4), "  \r\n") << "the stop follows the pooled table";
  // The first traceback line, below the report and the column titles, is the
  // code that met the bad index: CHANGEOR(0) in ZSTAT.
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.err.substr(at, end - at));
  ASSERT_GE(lines.size(), 3u) << r.err;
  EXPECT_NE(lines[2].find("ZSTAT"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace permut
