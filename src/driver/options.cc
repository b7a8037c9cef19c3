#include "driver/options.h"

#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "driver/permut.h"
#include "driver/results.h"
#include "permut_version.h"

namespace permut {
namespace {

constexpr std::string_view OPTION_LIST = "--help, --version, --clock HH:MM:SS, --results FILE";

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
         "      --results FILE    after a normal end, write FILE: one CSV row per information step\n";
}

std::string version_line() { return std::string("permut ") + PERMUT_VERSION + "\n"; }

CommandLine parse_command_line(int argc, const char* const* argv) {
  // The parser reads a value after a flag ("--help=no") as the flag's setting;
  // permut's flags take none.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    for (const std::string_view flag : {"--help=", "--version="})
      if (arg.starts_with(flag)) return failure(std::string(flag.substr(0, flag.size() - 1)) + " takes no value");
  }

  CLI::App app{"", "permut"};
  app.set_help_flag();
  app.allow_extras();
  bool help = false, show_version = false;
  std::string clock_text, results;
  app.add_flag("-h,--help", help);
  app.add_flag("--version", show_version);
  CLI::Option* clock = app.add_option("--clock", clock_text)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* results_option = app.add_option("--results", results)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // With extras allowed and the last value taken, the one failure left is a
    // value option without its value; the parser's message starts with its name.
    const std::string_view what = e.what();
    if (what.starts_with("--clock")) return failure("--clock needs a time of day, HH:MM:SS");
    if (what.starts_with("--results")) return failure("--results needs a file name");
    return failure("cannot read the command line; the options are " + std::string(OPTION_LIST));
  }
  CommandLine c;
  if (clock->count() > 0) {
    c.options.clock = parse_time_of_day(clock_text);
    if (!c.options.clock)
      return failure("--clock expects a time of day HH:MM:SS, 00:00:00 to 23:59:59, not " + in_quotes(clock_text));
  }
  if (results_option->count() > 0) {
    if (results.empty()) return failure("--results needs a file name");
    if (results[0] == '-')
      return failure("--results expects a file name, not " + in_quotes(results) + " (write ./" + results +
                     " for a file of that name)");
    if (is_input_file(results))
      return failure("--results " + in_quotes(results) + " would replace an input file of the run; choose another name");
    c.options.results = results;
  }
  // "--" ends the options; permut takes nothing after it.
  const std::vector<std::string> rest = app.remaining();
  if (!rest.empty() && rest[0] != "--") return unexpected(rest[0]);
  if (rest.size() > 1) return failure("unexpected argument " + in_quotes(rest[1]));
  if (help) c.action = CommandLine::Action::Help;
  else if (show_version) c.action = CommandLine::Action::Version;
  return c;
}

int permut_main(int argc, const char* const* argv) {
  const CommandLine command = parse_command_line(argc, argv);
  switch (command.action) {
    case CommandLine::Action::Help:
      return write_text(stdout, help_text()) ? 0 : 1;
    case CommandLine::Action::Version:
      return write_text(stdout, version_line()) ? 0 : 1;
    case CommandLine::Action::Error:
      write_text(stderr, "permut: " + command.error + "\n");
      return EXIT_USAGE;
    case CommandLine::Action::Run:
      break;
  }
  const Options& options = command.options;
  // Checked before the first prompt, so that no run is wasted on a results
  // file that cannot be written.
  if (!options.results.empty()) {
    if (const std::string why = results_file_refusal(options.results); !why.empty()) {
      report_results_failure(options.results, why);
      return EXIT_USAGE;
    }
  }
  start_up();
  // The runs' seed comes from the clock when the run starts, before the dialogue.
  const std::int32_t seed = clock_seed(options.clock ? *options.clock : read_clock());
  // Too large for the stack of some systems; zero at the start, as the
  // program's arrays are.
  const auto data = std::make_unique<ProgramData>();
  if (options.results.empty()) {
    PERMUT(*data, seed);
    return 0;
  }
  ObservedSteps observed;
  PERMUT(*data, seed, &observed);
  return write_results_file(options.results, results_csv(*data, observed)) ? 0 : EXIT_RESULTS_NOT_WRITTEN;
}

}  // namespace permut
