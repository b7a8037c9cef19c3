#include "driver/permut.h"

#include "driver/results.h"

#include "random/permute.h"
#include "meta/meta.h"
#include "stability/runs.h"
#include "core/fatal.h"
#include "core/platform.h"
#include "textio/list_reader.h"
#include "textio/list_writer.h"
#include "textio/transcript_text.h"
#include "core/numeric.h"

namespace permut {
namespace {

ProgramData data;  // static storage, zero at start, alive for the whole run
MetaWorkspace observed_meta;

// One prompt record, one integer read, one echo record.
void ask(ListWriter& out, ListReader& in, std::string_view prompt, std::string_view echo, std::int32_t& count) {
  out.put_text(prompt);
  out.end_record();
  in.read_values(count);
  out.put_text(echo);
  out.put_integer(count);
  out.end_record();
}

}  // namespace

void begin_process() {
  platform::prepare_process();
  install_memory_handler();
  install_stack_overflow_handler();
}

std::int32_t start_up(std::optional<std::int32_t> seed) {
  establish_numeric_settings();
  install_interrupt_handlers();
  const std::int32_t first = seed ? *seed : clock_seed(read_clock());
  seed_runs(first);
  return first;
}

void read_input_files(ProgramData& d) {
  // Each file on unit 10: opened, read in full by one read, closed.
  ListReader file;
  const auto read_file = [&file](std::string_view name, auto& values, std::int32_t count) {
    file.open_input(name);
    file.read_values(values, count);
    file.close();
  };
  read_file("OR.txt", d.OR, d.NSTUDIES);
  read_file("VAR.txt", d.VAR, d.NSTUDIES);
  read_file("NoSubjects.txt", d.NSUBJ, d.NSTUDIES);
  read_file("YearStep.txt", d.YEARSTEP, d.NSTEPS);
  for (std::int32_t i = 1; i <= d.NSTUDIES; ++i) d.STUDYIDX(i) = i;
}

const ProgramData& program_data() { return data; }

void PERMUT(ObservedSteps* observed, const RunChoices& choices) {
  ListWriter& out = console_writer();
  ListReader& in = console_reader();
  ProgramData& d = data;

  ask(out, in, transcript::PROMPT_STUDIES, transcript::ECHO_STUDIES, d.NSTUDIES);
  ask(out, in, transcript::PROMPT_STEPS, transcript::ECHO_STEPS, d.NSTEPS);
  ask(out, in, transcript::PROMPT_RUNS, transcript::ECHO_RUNS, d.NRUNS);
  d.NRATIOS = static_cast<float>(wrap_sub(d.NSTEPS, 1));

  read_input_files(d);
  if (!observed) {
    analyse(out, d, observed_meta, choices);
    return;
  }
  const RealArray observed_boundaries = d.YEARSTEP;  // the runs rewrite YEARSTEP
  analyse(out, d, observed_meta, choices);
  observe_steps(d.NSTEPS, observed_boundaries, observed_meta, *observed);
}

void analyse(ListWriter& out, ProgramData& d, MetaWorkspace& observed, const RunChoices& choices) {
  META({.OR = d.OR, .VAR = d.VAR, .YEARSTEP = d.YEARSTEP, .NSUBJ = d.NSUBJ, .POOLED = d.POOLED,
        .POOLEDSE = d.POOLEDSE, .CUMSUBJ = d.CUMSUBJ, .NSTUDIES = d.NSTUDIES, .NSTEPS = d.NSTEPS},
       observed);
  print_pooled_table(out, d);
  observed_statistic(d);
  print_stability_table(out, d);

  permutation_runs(out, d, choices);
  significance_report(out, d);
}

}  // namespace permut
