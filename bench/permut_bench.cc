// Timings of the parts of a permutation run, at capacity (100 studies, 100
// steps of one study each) and on the bcg example (13 studies, 12 steps).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "driver/permut.h"
#include "meta/meta.h"
#include "random/permute.h"
#include "stability/family_wise.h"
#include "stability/runs.h"
#include "stability/zstat.h"
#include "support/data_set.h"
#include "driver/transcript.h"
#include "textio/list_reader.h"
#include "textio/list_writer.h"

namespace permut {
namespace {

const char* const SETS[] = {PERMUT_SOURCE_DIR "/tests/data/capacity", PERMUT_SOURCE_DIR "/examples/bcg"};
const char* const SET_NAMES[] = {"capacity", "bcg"};

// A data set read and taken through the observed analysis, as the driver
// leaves it before the runs.
std::unique_ptr<ProgramData> observed(int set) {
  auto d = std::make_unique<ProgramData>();
  testing::fill_program_data(testing::read_data_set(SETS[set], 0), *d);
  MetaWorkspace work;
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

// Records go to /dev/null, one write each, as the program writes them.
ListWriter& null_writer() {
  static ListWriter writer(::open("/dev/null", O_WRONLY));
  return writer;
}

void BM_META(benchmark::State& state) {
  auto d = observed(static_cast<int>(state.range(0)));
  static MetaWorkspace work;
  for (auto _ : state) {
    META({.OR = d->OR,
          .VAR = d->VAR,
          .YEARSTEP = d->YEARSTEP,
          .NSUBJ = d->NSUBJ,
          .POOLED = d->PPOOLED,
          .POOLEDSE = d->PPOOLEDSE,
          .CUMSUBJ = d->PCUMSUBJ,
          .NSTUDIES = d->NSTUDIES,
          .NSTEPS = d->NSTEPS},
         work);
    benchmark::DoNotOptimize(d->PPOOLED);
  }
  state.SetLabel(SET_NAMES[state.range(0)]);
}

// The permuted call: the observed study terms gathered in a shuffled order.
void BM_meta_gathered(benchmark::State& state) {
  auto d = observed(static_cast<int>(state.range(0)));
  static StudyTerms terms;
  static MetaWorkspace work;
  study_terms(d->OR, d->VAR, d->NSTUDIES, terms);
  ClockDraw stream;
  stream.draw(43202);
  PERMUTE(d->STUDYIDX, d->NSTUDIES, d->PSTUDYIDX, stream);
  for (int i = 1; i <= d->NSTUDIES; ++i) d->PNSUBJ(i) = d->NSUBJ(d->PSTUDYIDX(i));
  for (auto _ : state) {
    meta_gathered({.terms = terms,
                   .ORDER = d->PSTUDYIDX,
                   .YEARSTEP = d->YEARSTEP,
                   .NSUBJ = d->PNSUBJ,
                   .POOLED = d->PPOOLED,
                   .POOLEDSE = d->PPOOLEDSE,
                   .CUMSUBJ = d->PCUMSUBJ,
                   .NSTUDIES = d->NSTUDIES,
                   .NSTEPS = d->NSTEPS},
                  work);
    benchmark::DoNotOptimize(d->PPOOLED);
  }
  state.SetLabel(SET_NAMES[state.range(0)]);
}

// The recommended analysis's run: the shuffled order pooled at the observed
// boundaries, each step summed over its studies in their index order.
void BM_meta_in_study_order(benchmark::State& state) {
  auto d = observed(static_cast<int>(state.range(0)));
  static StudyTerms terms;
  static MetaWorkspace work;
  study_terms(d->OR, d->VAR, d->NSTUDIES, terms);
  ClockDraw stream;
  stream.draw(43202);
  PERMUTE(d->STUDYIDX, d->NSTUDIES, d->PSTUDYIDX, stream);
  for (auto _ : state) {
    meta_in_study_order({.terms = terms,
                         .ORDER = d->PSTUDYIDX,
                         .YEARSTEP = d->YEARSTEP,
                         .NSUBJ = d->NSUBJ,
                         .LOGPOOLED = d->PLOGPOOLED,
                         .CUMSUBJ = d->PCUMSUBJ,
                         .NSTUDIES = d->NSTUDIES,
                         .NSTEPS = d->NSTEPS},
                        work);
    benchmark::DoNotOptimize(d->PLOGPOOLED);
  }
  state.SetLabel(SET_NAMES[state.range(0)]);
}

void BM_ZSTAT(benchmark::State& state) {
  auto d = observed(static_cast<int>(state.range(0)));
  const float W = d->CUMW(static_cast<int>(d->NRATIOS));
  for (auto _ : state) {
    ZSTAT({.P = d->POOLED,
           .S = d->CUMSUBJ,
           .W = W,
           .R = d->PCHANGEOR,
           .C = d->PCUMW,
           .Z = d->ZPERM,
           .NRATIOS = d->NRATIOS});
    benchmark::DoNotOptimize(d->ZPERM);
  }
  state.SetLabel(SET_NAMES[state.range(0)]);
}

// One PERMUTE call, and the ten calls of a run as the runs make them.
void BM_PERMUTE(benchmark::State& state) {
  auto d = observed(static_cast<int>(state.range(0)));
  ClockDraw stream;
  for (auto _ : state) {
    PERMUTE(d->STUDYIDX, d->NSTUDIES, d->PSTUDYIDX, stream);
    benchmark::DoNotOptimize(d->PSTUDYIDX);
  }
  state.SetLabel(std::string(SET_NAMES[state.range(0)]) + " N=" + std::to_string(d->NSTUDIES));
}

void BM_PERMUTE_tenth_of_ten(benchmark::State& state) {
  auto d = observed(static_cast<int>(state.range(0)));
  ClockDraw stream;
  for (auto _ : state) {
    permute_repeated(d->STUDYIDX, d->NSTUDIES, d->PSTUDYIDX, 10, stream);
    benchmark::DoNotOptimize(d->PSTUDYIDX);
  }
  state.SetLabel(std::string(SET_NAMES[state.range(0)]) + " N=" + std::to_string(d->NSTUDIES));
}

// Whole permutation runs: the "run=" record, both rearrangements, META, ZSTAT
// and the count. 100 runs per iteration; the rate is in runs per second.
void BM_permutation_run(benchmark::State& state) {
  auto d = observed(static_cast<int>(state.range(0)));
  d->NRUNS = 100;
  ClockDraw stream;
  stream.draw(43202);
  MetaWorkspace work;
  const RunChoices announced{.announce = [](std::int64_t r) { print_run(null_writer(), r); }};
  for (auto _ : state) {
    permutation_runs(*d, stream, work, announced);
    benchmark::DoNotOptimize(d->exceed_count);
  }
  state.SetItemsProcessed(state.iterations() * d->NRUNS);
  state.SetLabel(SET_NAMES[state.range(0)]);
}

// The family-wise adjustment's count over the statistics of state.range(1)
// runs of the set (the stored form, as --results counts them); the rate is
// in rows per second.
void BM_family_wise(benchmark::State& state) {
  auto d = observed(static_cast<int>(state.range(0)));
  d->NRUNS = static_cast<std::int32_t>(state.range(1));
  const std::int32_t L = ratio_steps(*d);
  FamilyWise family_wise(d->ZOBS, L, d->NRUNS);
  ClockDraw stream;
  stream.draw(43202);
  MetaWorkspace work;
  permutation_runs(*d, stream, work, {.observe = [&](const RealArray& Z) { family_wise.add_run(Z); }});
  for (auto _ : state) benchmark::DoNotOptimize(family_wise.p_adjusted());
  state.SetItemsProcessed(state.iterations() * (d->NRUNS + 1));
  state.SetLabel(SET_NAMES[state.range(0)]);
}

// The pooled odds ratios of the set, five reals to a record as in a table row.
void BM_put_real(benchmark::State& state) {
  auto d = observed(static_cast<int>(state.range(0)));
  ListWriter& out = null_writer();
  for (auto _ : state) {
    for (int j = 1; j <= d->NSTEPS; ++j) {
      out.put_real(d->POOLED(j));
      if (j % 5 == 0) out.end_record();
    }
    out.end_record();
  }
  state.SetItemsProcessed(state.iterations() * d->NSTEPS);
  state.SetLabel(SET_NAMES[state.range(0)]);
}

// The free-form read of OR.txt: 100 values at capacity, 13 on bcg.
void BM_read_values(benchmark::State& state) {
  auto d = observed(static_cast<int>(state.range(0)));
  const std::string path = std::string(SETS[state.range(0)]) + "/OR.txt";
  const int fd = ::open(path.c_str(), O_RDONLY);
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    ListReader in(fd, 10, path);
    in.read_values(d->POR, d->NSTUDIES);
    benchmark::DoNotOptimize(d->POR);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * d->NSTUDIES);
  state.SetLabel(SET_NAMES[state.range(0)]);
}

BENCHMARK(BM_META)->Arg(0)->Arg(1);
BENCHMARK(BM_meta_gathered)->Arg(0)->Arg(1);
BENCHMARK(BM_meta_in_study_order)->Arg(0)->Arg(1);
BENCHMARK(BM_ZSTAT)->Arg(0)->Arg(1);
BENCHMARK(BM_PERMUTE)->Arg(0)->Arg(1);
BENCHMARK(BM_PERMUTE_tenth_of_ten)->Arg(0)->Arg(1);
BENCHMARK(BM_permutation_run)->Arg(0)->Arg(1);
BENCHMARK(BM_family_wise)
    ->Args({1, 10000})
    ->Args({1, 100000})
    ->Args({1, 1000000})
    ->Args({0, 20000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_put_real)->Arg(0)->Arg(1);
BENCHMARK(BM_read_values)->Arg(0)->Arg(1);

}  // namespace
}  // namespace permut

BENCHMARK_MAIN();
