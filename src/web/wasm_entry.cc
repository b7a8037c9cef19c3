// The page's calls into the WebAssembly module: C functions on UTF-8 text,
// each returning a JSON text that stays valid until the next call.
#include <emscripten.h>

#include <cstdint>
#include <string>

#include "tables/program_limits.h"
#include "random/permute.h"
#include "web/page_analysis.h"

namespace {

std::string last_answer;

}  // namespace

// Reports the runs done to the worker's script, which passes them on to the page.
EM_JS(void, report_progress, (double runs_done), {
  if (Module.onProgress) Module.onProgress(runs_done);
});

extern "C" {

EMSCRIPTEN_KEEPALIVE std::size_t permut_max_table_bytes() { return permut::tables::MAX_TABLE_BYTES; }

// The seed range, as the engine defines it, for the page's seed field.
EMSCRIPTEN_KEEPALIVE std::int32_t permut_seed_min() { return permut::SEED_MIN; }
EMSCRIPTEN_KEEPALIVE std::int32_t permut_seed_max() { return permut::SEED_MAX; }

EMSCRIPTEN_KEEPALIVE const char* permut_read_table(const char* csv, std::size_t size, int by_study) {
  last_answer = permut::web::read_table_json(std::string_view(csv, size), by_study != 0);
  return last_answer.c_str();
}

EMSCRIPTEN_KEEPALIVE const char* permut_analyse(const char* csv, std::size_t size, std::int32_t runs, std::int32_t seed,
                                                int by_study, int keep_steps, const char* table_name) {
  const permut::web::Settings settings{
      .runs = runs, .seed = seed, .by_study = by_study != 0, .keep_steps = keep_steps != 0, .table_name = table_name};
  last_answer = permut::web::analyse_json(std::string_view(csv, size), settings, [](std::int64_t done) {
    report_progress(static_cast<double>(done));
    return true;
  });
  return last_answer.c_str();
}

}  // extern "C"
