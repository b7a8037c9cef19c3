// The permutation runs allocate nothing. Its own test binary, since it
// replaces the global operator new.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "driver/transcript.h"
#include "meta/meta.h"
#include "random/permute.h"
#include "stability/runs.h"
#include "support/data_set.h"
#include "support/run_program.h"
#include "textio/list_writer.h"

// Every allocation of the test binary is counted. (GCC sees malloc behind
// this operator new and free behind this delete, and would call them a
// mismatch once both are inlined into one caller.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<long> allocations{0};
}  // namespace
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace permut::testing {
namespace {

// The runs allocate nothing: not per run, and not at their start.
TEST(Runs, AllocateNothing) {
  const DataSet s = read_data_set(source_dir() + "/tests/data/capacity", 300);
  auto data = std::make_unique<ProgramData>();
  ProgramData& dd = *data;
  fill_program_data(s, dd);
  const int null = ::open("/dev/null", O_WRONLY);
  ListWriter out(null);
  MetaWorkspace work;
  META({.OR = dd.OR,
        .VAR = dd.VAR,
        .YEARSTEP = dd.YEARSTEP,
        .NSUBJ = dd.NSUBJ,
        .POOLED = dd.POOLED,
        .POOLEDSE = dd.POOLEDSE,
        .CUMSUBJ = dd.CUMSUBJ,
        .NSTUDIES = dd.NSTUDIES,
        .NSTEPS = dd.NSTEPS},
       work);
  ClockDraw stream;
  seed_runs(stream, 43202);
  const RunChoices announced{.announce = [&](std::int64_t r) { print_run(out, r); }};
  observed_statistic(dd);
  const long before = allocations.load();
  static int* volatile kept;
  kept = new int(1);
  delete kept;
  ASSERT_EQ(allocations.load() - before, 1) << "the counting operator new is not in use";
  const long start = allocations.load();
  permutation_runs(dd, stream, work, announced);
  p_values(dd);
  print_significance(out, dd);
  EXPECT_EQ(allocations.load() - start, 0);
  ::close(null);
}

}  // namespace
}  // namespace permut::testing
