#include "driver/options.h"

#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <tuple>

#include "engine_core/numeric.h"
#include "driver/message.h"
#include "driver/permut.h"
#include "files/input.h"
#include "tables/step_table.h"
#include "results/report.h"
#include "driver/results_output.h"
#include "permut_version.h"

namespace permut {
namespace {

constexpr std::string_view OPTION_LIST =
    "--help, --version, --clock HH:MM:SS, --seed N, --keep-steps, --recommended, --results FILE, --report FILE, "
    "--steps FILE";

// The seeds of the runs in words: "1 to 2147483646".
const std::string SEED_RANGE = std::to_string(SEED_MIN) + " to " + std::to_string(SEED_MAX);

// Two digits in 0..limit at text[at], or -1.
int two_digits(std::string_view text, std::size_t at, int limit) {
  int value = -1;
  const char* first = text.data() + at;
  const auto [end, ec] = std::from_chars(first, first + 2, value);
  if (ec != std::errc() || end != first + 2 || value < 0 || value > limit) return -1;
  return value;
}

// "HH:MM:SS", 00:00:00 to 23:59:59.
std::optional<ClockTime> parse_time_of_day(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  const int hour = two_digits(text, 0, 23), minute = two_digits(text, 3, 59), second = two_digits(text, 6, 59);
  if (hour < 0 || minute < 0 || second < 0) return std::nullopt;
  return ClockTime{hour, minute, second};
}

// A whole number SEED_MIN..SEED_MAX in plain digits.
std::optional<std::int32_t> parse_seed(std::string_view text) {
  std::int64_t value = 0;
  const char* const end = text.data() + text.size();
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end || value < SEED_MIN || value > SEED_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

CommandLine failure(std::string message) {
  CommandLine c;
  c.action = CommandLine::Action::Error;
  c.error = std::move(message);
  return c;
}

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// An argument the parser did not take: an unknown option, or a word where
// permut takes none.
CommandLine unexpected(std::string_view arg) {
  if (arg.size() > 1 && arg[0] == '-') {
    const std::string_view name = arg.substr(0, arg.find('='));
    return failure("unknown option " + in_quotes(name) + "; the options are " + std::string(OPTION_LIST));
  }
  return failure("unexpected argument " + in_quotes(arg) +
                 "; permut takes only options (its data files are read from the working directory)");
}

// The results file must not replace one of the files this run reads.
bool is_input_file(const std::string& path) {
  for (const char* name : {"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt"}) {
    std::error_code ec;
    if (std::filesystem::equivalent(path, name, ec)) return true;
  }
  return false;
}

// Whether two names reach the same file, also when it does not exist yet.
bool same_file(const std::string& a, const std::string& b) {
  const auto resolved = [](const std::string& name) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(name, ec), ec);
    return ec ? std::filesystem::path() : p;
  };
  const std::filesystem::path x = resolved(a);
  return !x.empty() && x == resolved(b);
}

// What is wrong with the file name given to `option`, or "" when nothing is.
std::string file_name_problem(std::string_view option, const std::string& name) {
  const std::string o(option);
  if (name.empty()) return o + " needs a file name";
  if (name[0] == '-')
    return o + " expects a file name, not " + in_quotes(name) + " (write ./" + name + " for a file of that name)";
  return "";
}

// The steps.csv named by --steps, read within the file layer's cap; "" or
// why it cannot serve.
std::string read_steps_file(const std::string& path, tables::Steps& steps) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return "it is a folder, not a steps.csv";
  files::WholeFile file = files::read_whole_file(path, tables::MOST_STEP_TABLE_BYTES);
  if (!file.bytes) return "cannot be read (" + file.failure + ")";
  tables::Parsed<tables::Steps> parsed = tables::parse_steps(*file.bytes);
  if (!parsed.value) return parsed.error;
  steps = std::move(*parsed.value);
  return "";
}

bool write_text(std::FILE* stream, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

}  // namespace

std::string help_text() {
  return "Usage: permut [OPTIONS]\n"
         "Test whether a cumulative meta-analysis of odds ratios has become stable.\n"
         "\n"
         "permut reads OR.txt, VAR.txt, NoSubjects.txt and YearStep.txt from the\n"
         "working directory, asks for the number of studies, of information steps\n"
         "and of permutation runs, and writes its tables to standard output.\n"
         "\n"
         "Options:\n"
         "  -h, --help            print this help and exit\n"
         "      --version         print the version and exit\n"
         "      --clock HH:MM:SS  seed the permutation runs from this time of day, not the clock\n"
         "      --seed N          seed the permutation runs with N (" +
         SEED_RANGE +
         "); --clock T\n"
         "                        is --seed with 2 + the seconds since midnight of T\n"
         "      --keep-steps      shuffle only the order of the studies, keeping the observed\n"
         "                        step boundaries (the transcript is computed as without it)\n"
         "      --recommended     the recommended analysis (implies --keep-steps): the\n"
         "                        change measured as (ln changeOR)^2, p = (b + 1)/(R + 1);\n"
         "                        one run= record per main run; with --results or\n"
         "                        --report also the steps up to which the order mattered\n"
         "                        (from further runs, without run= records) and a trend\n"
         "                        test\n"
         "      --results FILE    after a normal end, write FILE: one CSV row per information step\n"
         "      --report FILE     after a normal end, write FILE: a plain-text report with the\n"
         "                        reading, the settings and a methods paragraph\n"
         "      --steps FILE      with --report: the steps.csv of permut-prepare, naming the\n"
         "                        years of the steps\n";
}

std::string version_line() { return std::string("permut ") + PERMUT_VERSION + "\n"; }

namespace {

// The parser reads a value after a flag ("--help=no") as the flag's setting;
// permut's flags take none. Returns what is wrong, or "".
std::string flag_given_a_value(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    for (const std::string_view flag : {"--help=", "--version=", "--keep-steps=", "--recommended="})
      if (arg.starts_with(flag)) return std::string(flag.substr(0, flag.size() - 1)) + " takes no value";
  }
  return "";
}

// With extras allowed and the last value taken, the one failure the parser
// has left is a value option without its value; its message starts with the
// option's name.
std::string missing_value(std::string_view what) {
  if (what.starts_with("--clock")) return "--clock needs a time of day, HH:MM:SS";
  if (what.starts_with("--seed")) return "--seed needs a whole number, " + SEED_RANGE;
  for (const char* name : {"--results", "--report", "--steps"})
    if (what.starts_with(name)) return std::string(name) + " needs a file name";
  return "cannot read the command line; the options are " + std::string(OPTION_LIST);
}

// --clock and --seed into `options`; what is wrong, or "".
std::string read_seed(const CLI::Option& clock, const std::string& clock_text, const CLI::Option& seed,
                      const std::string& seed_text, Options& options) {
  if (clock.count() > 0) {
    options.clock = parse_time_of_day(clock_text);
    if (!options.clock)
      return "--clock expects a time of day HH:MM:SS, 00:00:00 to 23:59:59, not " + in_quotes(clock_text);
  }
  if (seed.count() > 0) {
    options.seed = parse_seed(seed_text);
    if (!options.seed) return "--seed expects a whole number from " + SEED_RANGE + ", not " + in_quotes(seed_text);
    // Two seeds for one stream: which one was meant cannot be known.
    if (options.clock) return "--seed and --clock both seed the runs; give only one of them";
  }
  return "";
}

// A file option as given: its name, and whether it was given at all.
struct FileOption {
  const char* option;
  const CLI::Option* given;
  const std::string* name;
  bool present() const { return given->count() > 0; }
};

// The files the run writes must not replace one it reads, nor each other;
// what is wrong, or "".
std::string file_options_problem(const FileOption& results, const FileOption& report, const FileOption& steps) {
  for (const FileOption& f : {results, report, steps}) {
    if (!f.present()) continue;
    if (const std::string problem = file_name_problem(f.option, *f.name); !problem.empty()) return problem;
    if (std::string_view(f.option) != "--steps" && is_input_file(*f.name))
      return std::string(f.option) + " " + in_quotes(*f.name) +
             " would replace an input file of the run; choose another name";
  }
  if (!report.present()) return steps.present() ? "--steps names the years of the report; give --report FILE too" : "";
  if (results.present() && same_file(*report.name, *results.name))
    return "--report " + in_quotes(*report.name) + " would replace the --results file; choose another name";
  for (const FileOption& f : {report, results})
    if (!f.name->empty() && steps.present() && same_file(*f.name, *steps.name))
      return std::string(f.option) + " " + in_quotes(*f.name) + " would replace the --steps file; choose another name";
  return "";
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  if (const std::string problem = flag_given_a_value(argc, argv); !problem.empty()) return failure(problem);

  CLI::App app{"", "permut"};
  app.set_help_flag();
  app.allow_extras();
  bool help = false, show_version = false, keep_steps = false, recommended = false;
  std::string clock_text, seed_text, results, report, steps;
  app.add_flag("-h,--help", help);
  app.add_flag("--version", show_version);
  app.add_flag("--keep-steps", keep_steps);
  app.add_flag("--recommended", recommended);
  const auto value_option = [&app](const char* name, std::string& value) {
    return app.add_option(name, value)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  CLI::Option* clock = value_option("--clock", clock_text);
  CLI::Option* seed = value_option("--seed", seed_text);
  const FileOption results_option{"--results", value_option("--results", results), &results};
  const FileOption report_option{"--report", value_option("--report", report), &report};
  const FileOption steps_option{"--steps", value_option("--steps", steps), &steps};
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return failure(missing_value(e.what()));
  }
  CommandLine c;
  if (const std::string problem = read_seed(*clock, clock_text, *seed, seed_text, c.options); !problem.empty())
    return failure(problem);
  c.options.keep_steps = keep_steps || recommended;
  c.options.recommended = recommended;
  if (const std::string problem = file_options_problem(results_option, report_option, steps_option); !problem.empty())
    return failure(problem);
  c.options.results = results_option.present() ? results : "";
  c.options.report = report_option.present() ? report : "";
  c.options.steps = steps_option.present() ? steps : "";
  // "--" ends the options; permut takes nothing after it.
  const std::vector<std::string> rest = app.remaining();
  if (!rest.empty() && rest[0] != "--") return unexpected(rest[0]);
  if (rest.size() > 1) return failure("unexpected argument " + in_quotes(rest[1]));
  if (help)
    c.action = CommandLine::Action::Help;
  else if (show_version)
    c.action = CommandLine::Action::Version;
  return c;
}

namespace {

// The years of a steps file as numbers, the trend test's covariate; empty
// (the step number is the covariate) unless every step has a year.
std::vector<double> years_of(const tables::Steps& steps) {
  std::vector<double> years;
  for (const tables::StepYear& row : steps.rows) {
    const std::string& year = row.year;
    double value = 0;
    const auto [end, ec] = std::from_chars(year.data(), year.data() + year.size(), value);
    if (year.empty() || ec != std::errc() || end != year.data() + year.size()) return {};
    years.push_back(value);
  }
  return years;
}

}  // namespace

int permut_main(int argc, const char* const* argv) {
  const CommandLine command = parse_command_line(argc, argv);
  switch (command.action) {
    case CommandLine::Action::Help:
      return write_text(stdout, help_text()) ? 0 : 1;
    case CommandLine::Action::Version:
      return write_text(stdout, version_line()) ? 0 : 1;
    case CommandLine::Action::Error:
      say(command.error);
      return EXIT_USAGE;
    case CommandLine::Action::Run:
      break;
  }
  const Options& options = command.options;
  // Checked before the first prompt, so that no run is wasted on a file that
  // cannot be written.
  for (const auto& [path, what] : {std::pair{&options.results, "results file"}, std::pair{&options.report, "report"}}) {
    if (path->empty()) continue;
    if (const std::string why = results_file_refusal(*path); !why.empty()) {
      report_results_failure(*path, why, what);
      return EXIT_USAGE;
    }
  }
  if (const std::string why = unfinished_data_files(); !why.empty()) {
    say(why);
    return EXIT_DATA_FILES_UNFINISHED;
  }
  // The steps file is read before the run too; whether it names the run's
  // steps is known after.
  tables::Steps step_years;
  if (!options.steps.empty()) {
    if (const std::string problem = read_steps_file(options.steps, step_years); !problem.empty()) {
      say("--steps " + options.steps + ": " + problem);
      return EXIT_USAGE;
    }
  }
  start_up();
  // The runs' seed comes from the clock when the run starts, before the dialogue.
  const std::int32_t seed = options.seed ? *options.seed : clock_seed(options.clock ? *options.clock : read_clock());
  // Too large for the stack of some systems; zero at the start, as the
  // program's arrays are.
  const auto data = std::make_unique<ProgramData>();
  const engine::Analysis analysis = options.recommended ? engine::Analysis::Recommended : engine::Analysis::Classic;
  if (options.results.empty() && options.report.empty()) {
    PERMUT(*data, seed, nullptr, options.keep_steps, analysis);
    return 0;
  }
  ObservedSteps observed;
  PERMUT(*data, seed, &observed, options.keep_steps, analysis, years_of(step_years));
  const engine::Result result = engine::program_result(*data, observed, seed, options.keep_steps);
  const std::vector<engine::Step>& figures = result.steps;

  bool written = true;
  if (!options.results.empty())
    written = write_results_file(options.results, results_csv(figures, data->NRUNS, analysis));
  if (!options.report.empty()) {
    const std::string mismatch = options.steps.empty() ? "" : step_years_mismatch(step_years, figures);
    if (!mismatch.empty()) {
      say("the report was not written: --steps " + options.steps +
          " does not describe the steps of this run: " + mismatch);
      return EXIT_RESULTS_NOT_WRITTEN;
    }
    std::error_code ec;
    const ReportSettings settings{.seed = seed,
                                  .seed_given = options.seed.has_value(),
                                  .keep_steps = options.keep_steps,
                                  .folder = std::filesystem::current_path(ec).string(),
                                  .analysis = analysis};
    const std::string text = report_text(result, data->NSTUDIES, settings,
                                         options.steps.empty() ? nullptr : &step_years);
    written = write_results_file(options.report, text, "report") && written;
  }
  return written ? 0 : EXIT_RESULTS_NOT_WRITTEN;
}

}  // namespace permut
