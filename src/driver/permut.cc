#include "driver/permut.h"

#include "driver/message.h"
#include "driver/transcript.h"

#include "core/fatal.h"
#include "engine_core/numeric.h"
#include "exit_status/exit_status.h"
#include "platform/platform.h"
#include "files/file_set.h"
#include "textio/console_stop.h"
#include "textio/list_reader.h"
#include "textio/list_writer.h"
#include "transcript_layout/transcript_text.h"

namespace permut {
namespace {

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

void start_up() {
  establish_numeric_settings();
  install_interrupt_handlers();
  install_console_stops();
}

ClockTime read_clock() {
  const platform::TimeOfDay now = platform::local_time_of_day();
  return ClockTime{now.hour, now.minute, now.second};
}

namespace {

// The working directory as messages name it.
std::string working_directory() {
  std::string path = platform::full_path(".");
  if (path.size() > 2 && path.ends_with("/.")) path.resize(path.size() - 2);
  return path;
}

std::string data_folder_problem(files::SetReading& reading, bool wait) {
  const std::string folder = ".";
  if (wait) {
    const std::string busy = reading.take(folder, DATA_WAIT_SECONDS, [] {
      say("waiting for another process writing the data files in " + working_directory());
    });
    if (!busy.empty())
      return "another process is still writing the data files in " + working_directory() + "; gave up waiting after " +
             std::to_string(static_cast<int>(DATA_WAIT_SECONDS)) + " s; nothing was read";
  } else if (!reading.try_take(folder)) {
    return "";  // a writer is at work now; the reading waits for it
  }
  const std::string journal = files::unfinished_replacement(folder);
  if (journal.empty()) return "";
  return working_directory() + " holds an unfinished replacement of the data files (" + journal +
         "): a permut-prepare was stopped while it renamed them; permut-prepare --recover puts the old files "
         "back; nothing was read";
}

}  // namespace

std::string unfinished_data_files() {
  files::SetReading reading;
  return data_folder_problem(reading, false);
}

void read_input_files(ProgramData& d) {
  // The four files are one set: read under the folder's shared lock, so
  // that no permut-prepare replaces them meanwhile, and never from a folder
  // where a replacement was left unfinished (a mixture of two sets, or a
  // file missing, which would be created empty).
  files::SetReading reading;
  if (const std::string problem = data_folder_problem(reading, true); !problem.empty()) {
    say(problem);
    platform::exit_now(EXIT_DATA_FILES_UNFINISHED);
  }
  // Each file through one reader on the data-file unit (DATA_FILE_UNIT, the
  // number reports give a data file): opened, read in full by one read, closed.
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

void PERMUT(ProgramData& d, std::int32_t seed, engine::ObservedSteps* observed, bool keep_steps,
            engine::Analysis analysis, const std::vector<double>& step_year) {
  ListWriter& out = console_writer();
  ListReader& in = console_reader();
  ClockDraw stream;
  seed_runs(stream, seed);

  ask(out, in, transcript::PROMPT_STUDIES, transcript::ECHO_STUDIES, d.NSTUDIES);
  ask(out, in, transcript::PROMPT_STEPS, transcript::ECHO_STEPS, d.NSTEPS);
  ask(out, in, transcript::PROMPT_RUNS, transcript::ECHO_RUNS, d.NRUNS);
  d.NRATIOS = static_cast<float>(wrap_sub(d.NSTEPS, 1));

  read_input_files(d);
  analyse(out, d, stream, observed, keep_steps, analysis, step_year);
}

void analyse(ListWriter& out, ProgramData& d, ClockDraw& stream, engine::ObservedSteps* observed, bool keep_steps,
             engine::Analysis analysis, const std::vector<double>& step_year) {
  engine::Phases phases;
  phases.analysis = analysis;
  phases.step_year = step_year;
  phases.runs.keep_steps = keep_steps;
  phases.pooled = [&out](const ProgramData& p) { print_pooled_table(out, p); };
  phases.stability = [&out](const ProgramData& p) { print_stability_table(out, p); };
  RunRecords run_records(out);
  phases.runs.announce = [&run_records](std::int64_t r) { run_records.print(r); };
  phases.significance = [&out](const ProgramData& p) { print_significance(out, p); };
  engine::analyse_program(d, stream, phases, observed);
}

}  // namespace permut
