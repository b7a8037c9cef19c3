// The page's calls into the WebAssembly module: C functions on UTF-8 text,
// each returning a JSON text that stays valid until the next call.
#include <emscripten.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine_core/checked_array.h"
#include "tables/program_limits.h"
#include "random/permute.h"
#include "web/page_analysis.h"

namespace {

std::string last_answer;

// A part of the main runs (or counts, below) as bytes, for the page to pass from the worker
// that made it to the one that finishes the analysis: seven 64-bit integers
// (first, last, L, the trend test's runs and exceedances, the number E of
// exceedance counts, the number S of boundaries after the last run), E
// 64-bit counts, S floats, then the (last - first + 1) L rows' floats, all in
// the module's own byte order.
std::vector<std::uint8_t> last_part;
// The last part made, for its steps narrowed (permut_narrow_part).
permut::engine::RunBlock last_block;
// The parts given for the next analysis, in run order.
std::vector<permut::engine::RunBlock> given_parts;
// The family-wise adjustment's steps counted apart, as bytes likewise:
// three 64-bit integers (first, last, the number N of rows), N 32-bit
// counts (the fewest per row), then last - first + 1 32-bit counts (per
// step); and those given for the next analysis.
std::vector<permut::engine::StepCounts> given_counts;
constexpr std::size_t COUNT_FIELDS = 3, COUNT_HEADER = COUNT_FIELDS * sizeof(std::int64_t);

constexpr std::size_t HEADER_FIELDS = 7, PART_HEADER = HEADER_FIELDS * sizeof(std::int64_t);

template <typename T>
void put(std::vector<std::uint8_t>& out, const std::vector<T>& values) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
  out.insert(out.end(), bytes, bytes + values.size() * sizeof(T));
}

// `count` values from `at` into `values`; returns the end of what was read.
template <typename T>
const std::uint8_t* take(const std::uint8_t* at, std::uint64_t count, std::vector<T>& values) {
  values.resize(static_cast<std::size_t>(count));
  std::memcpy(values.data(), at, values.size() * sizeof(T));
  return at + values.size() * sizeof(T);
}

std::vector<std::uint8_t> part_bytes(const permut::engine::RunBlock& b) {
  const std::int64_t runs = b.last - b.first + 1;
  const std::vector<std::int64_t> header = {b.first,
                                            b.last,
                                            static_cast<std::int64_t>(b.rows.size()) / runs,
                                            b.trend_runs,
                                            b.trend_exceedances,
                                            static_cast<std::int64_t>(b.exceedances.size()),
                                            static_cast<std::int64_t>(b.year_step_after.size())};
  std::vector<std::uint8_t> out;
  out.reserve(PART_HEADER + b.exceedances.size() * sizeof(std::int64_t) +
              (b.year_step_after.size() + b.rows.size()) * sizeof(float));
  put(out, header);
  put(out, b.exceedances);
  put(out, b.year_step_after);
  put(out, b.rows);
  return out;
}

// The part in `bytes`, or none where they do not hold one whole.
std::optional<permut::engine::RunBlock> part_of(const std::uint8_t* bytes, std::size_t size) {
  if (size < PART_HEADER) return std::nullopt;
  std::vector<std::int64_t> header;
  const std::uint8_t* at = take(bytes, HEADER_FIELDS, header);
  const std::int64_t first = header[0], last = header[1], L = header[2], counts = header[5], boundaries = header[6];
  if (first < 1 || last < first || L < 0 || L > permut::MAXDIM || counts < 0 || counts > permut::MAXDIM ||
      boundaries < 0 || boundaries > permut::MAXDIM)
    return std::nullopt;
  const auto rows = static_cast<std::uint64_t>(last - first + 1) * static_cast<std::uint64_t>(L);
  const std::uint64_t expected = PART_HEADER + static_cast<std::uint64_t>(counts) * sizeof(std::int64_t) +
                                 (static_cast<std::uint64_t>(boundaries) + rows) * sizeof(float);
  if (expected != size) return std::nullopt;
  permut::engine::RunBlock b;
  b.first = first;
  b.last = last;
  b.trend_runs = header[3];
  b.trend_exceedances = header[4];
  at = take(at, static_cast<std::uint64_t>(counts), b.exceedances);
  at = take(at, static_cast<std::uint64_t>(boundaries), b.year_step_after);
  take(at, rows, b.rows);
  return b;
}

std::vector<std::uint8_t> count_bytes(const permut::engine::StepCounts& c) {
  const std::vector<std::int64_t> header = {c.first, c.last, static_cast<std::int64_t>(c.fewest.size())};
  std::vector<std::uint8_t> out;
  out.reserve(COUNT_HEADER + (c.fewest.size() + c.observed_count.size()) * sizeof(std::uint32_t));
  put(out, header);
  put(out, c.fewest);
  put(out, c.observed_count);
  return out;
}

// The counts in `bytes`, or none where they do not hold them whole (the
// engine checks them against its runs).
std::optional<permut::engine::StepCounts> counts_of(const std::uint8_t* bytes, std::size_t size) {
  if (size < COUNT_HEADER) return std::nullopt;
  std::vector<std::int64_t> header;
  const std::uint8_t* at = take(bytes, COUNT_FIELDS, header);
  const std::int64_t first = header[0], last = header[1], rows = header[2];
  if (first < 1 || last < first || last > permut::MAXDIM || rows < 1 ||
      static_cast<std::uint64_t>(rows) > size / sizeof(std::uint32_t))
    return std::nullopt;
  const auto steps = static_cast<std::uint64_t>(last - first + 1);
  if (COUNT_HEADER + (static_cast<std::uint64_t>(rows) + steps) * sizeof(std::uint32_t) != size) return std::nullopt;
  permut::engine::StepCounts c;
  c.first = static_cast<std::int32_t>(first);
  c.last = static_cast<std::int32_t>(last);
  at = take(at, static_cast<std::uint64_t>(rows), c.fewest);
  take(at, steps, c.observed_count);
  return c;
}

permut::web::Settings settings_of(std::int32_t runs, std::int32_t seed, int by_study, int recommended, int keep_steps,
                                  const char* table_name) {
  return permut::web::Settings{
      .runs = runs < 0 ? std::nullopt : std::optional<std::int32_t>(runs),
      .seed = seed,
      .by_study = by_study != 0,
      .keep_steps = keep_steps != 0,
      .table_name = table_name,
      .analysis = recommended != 0 ? permut::engine::Analysis::Recommended : permut::engine::Analysis::Classic};
}

bool report_runs(std::int64_t done, std::int32_t total);

}  // namespace

// Reports the runs done to the worker's script, which passes them on to the page.
EM_JS(void, report_progress, (double runs_done, double runs), {
  if (Module.onProgress) Module.onProgress(runs_done, runs);
});

namespace {

bool report_runs(std::int64_t done, std::int32_t total) {
  report_progress(static_cast<double>(done), static_cast<double>(total));
  return true;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE std::size_t permut_max_table_bytes() { return permut::tables::MAX_TABLE_BYTES; }

// The seed range, as the engine defines it, for the page's seed field.
EMSCRIPTEN_KEEPALIVE std::int32_t permut_seed_min() { return permut::SEED_MIN; }
EMSCRIPTEN_KEEPALIVE std::int32_t permut_seed_max() { return permut::SEED_MAX; }

EMSCRIPTEN_KEEPALIVE const char* permut_read_table(const char* csv, std::size_t size, int by_study) {
  last_answer = permut::web::read_table_json(std::string_view(csv, size), by_study != 0);
  return last_answer.c_str();
}

// runs < 0: the analysis's default number of runs.
// The parts given before it (permut_give_part) are read instead of made,
// the counts given (permut_give_counts) taken instead of counted, and both
// dropped after.
EMSCRIPTEN_KEEPALIVE const char* permut_analyse(const char* csv, std::size_t size, std::int32_t runs, std::int32_t seed,
                                                int by_study, int recommended, int keep_steps, const char* table_name) {
  permut::web::Settings settings = settings_of(runs, seed, by_study, recommended, keep_steps, table_name);
  if (!given_parts.empty()) settings.made_blocks = &given_parts;
  if (!given_counts.empty()) settings.counted_steps = &given_counts;
  last_answer = permut::web::analyse_json(std::string_view(csv, size), settings, report_runs);
  given_parts.clear();
  given_counts.clear();
  return last_answer.c_str();
}

// Counts part `part` of `parts` of the family-wise adjustment's steps over
// the main runs, from the parts given before it narrowed to those steps
// (permut_narrow_part; page_analysis.h: count_step_part), and drops those
// parts; returns the size of the counts' bytes, at permut_part_bytes(), or 0
// where there are none.
EMSCRIPTEN_KEEPALIVE std::size_t permut_count_part(const char* csv, std::size_t size, std::int32_t runs,
                                                   std::int32_t seed, int by_study, int recommended, int keep_steps,
                                                   std::int32_t part, std::int32_t parts) {
  permut::web::Settings settings = settings_of(runs, seed, by_study, recommended, keep_steps, "");
  settings.count_rows = &given_parts;
  const auto counts = permut::web::count_step_part(std::string_view(csv, size), settings, part, parts);
  given_parts.clear();
  last_part = counts ? count_bytes(*counts) : std::vector<std::uint8_t>{};
  return last_part.size();
}

// Takes counts' bytes for the next permut_analyse; returns 0 where they do
// not hold counts (those are then left to the analysis to count).
EMSCRIPTEN_KEEPALIVE int permut_give_counts(const std::uint8_t* bytes, std::size_t size) {
  auto counts = counts_of(bytes, size);
  if (!counts) return 0;
  given_counts.push_back(std::move(*counts));
  return 1;
}

// Makes part `part` of `parts` of the main runs (page_analysis.h:
// make_run_part); returns the size of its bytes, at permut_part_bytes(), or
// 0 where there is no such part (the analysis itself then says why).
EMSCRIPTEN_KEEPALIVE std::size_t permut_make_part(const char* csv, std::size_t size, std::int32_t runs,
                                                  std::int32_t seed, int by_study, int recommended, int keep_steps,
                                                  std::int32_t part, std::int32_t parts) {
  const auto block = permut::web::make_run_part(std::string_view(csv, size),
                                                settings_of(runs, seed, by_study, recommended, keep_steps, ""), part,
                                                parts, report_runs);
  last_part = block ? part_bytes(*block) : std::vector<std::uint8_t>{};
  last_block = block ? std::move(*block) : permut::engine::RunBlock{};
  return last_part.size();
}

// The last part made with each run's statistic narrowed to the steps of
// part `counter` of `counters` (page_analysis.h: narrowed_part), for the
// worker that counts those steps; returns the size of its bytes, at
// permut_part_bytes(), or 0 where there is no such part.
EMSCRIPTEN_KEEPALIVE std::size_t permut_narrow_part(std::int32_t counter, std::int32_t counters) {
  const std::int64_t runs = last_block.last - last_block.first + 1;
  if (last_block.first < 1 || runs < 1) return 0;
  const auto L = static_cast<std::int32_t>(static_cast<std::int64_t>(last_block.rows.size()) / runs);
  const permut::web::StepRange range = permut::web::step_part(L, counter, counters);
  if (range.first > range.last) return 0;
  last_part = part_bytes(permut::web::narrowed_part(last_block, L, range));
  return last_part.size();
}

EMSCRIPTEN_KEEPALIVE const std::uint8_t* permut_part_bytes() { return last_part.data(); }

// Takes a part's bytes for the next permut_analyse; returns 0 where they do
// not hold a part (the parts given so far are then dropped too).
EMSCRIPTEN_KEEPALIVE int permut_give_part(const std::uint8_t* bytes, std::size_t size) {
  auto block = part_of(bytes, size);
  if (!block) {
    given_parts.clear();
    return 0;
  }
  given_parts.push_back(std::move(*block));
  return 1;
}

}  // extern "C"
