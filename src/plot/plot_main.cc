#include "plot/plot_main.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "printable/printable.h"
#include "files/input.h"
#include "plot/picture.h"
#include "plot/script.h"
#include "plot/results_and_steps.h"
#include "plot/transcript.h"
#include "permut_version.h"

namespace permut::plot {
namespace {

constexpr const char* HELP =
    "Usage: permut-plot [OPTIONS] TRANSCRIPT PICTURE\n"
    "  or:  permut-plot [OPTIONS] --results RESULTS.csv PICTURE\n"
    "Draws a run of permut: the pooled odds ratio after each information step and,\n"
    "below it, the stability statistic Zobs with each step's permutation p-value.\n"
    "TRANSCRIPT is the saved console output of permut (permut < answers.txt > run.txt;\n"
    "'-' reads standard input). PICTURE is SVG when its name ends in .svg, PNG otherwise.\n"
    "\n"
    "Options:\n"
    "  --results FILE  draw the results file of permut --results FILE instead of a\n"
    "                  transcript: with the 95 % confidence band and every p-value\n"
    "  --steps FILE    the steps.csv of permut-prepare: the years of the steps on the\n"
    "                  x axis and the number of studies of each step\n"
    "  --title TEXT    names the data at the top of the picture (default: the name of\n"
    "                  the transcript or results file)\n"
    "  --zobs-log      Zobs on a log axis (without it, only when its values span more\n"
    "                  than two decades)\n"
    "  -h, --help      print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "Exit status: 0 drawn, 1 not drawn (nothing to draw, or gnuplot or the picture\n"
    "failed), 2 bad usage or input. Draws with gnuplot (Debian's gnuplot-nox).\n";

constexpr const char* TRY_HELP = " (permut-plot --help shows the usage)";

// A message on standard error. File names, fields and arguments in it come
// from the user's input: every control character, a line break included, is
// shown escaped, so that no message can move the cursor, clear the screen or
// pass for a line of its own.
void say(const std::string& text) { std::cerr << "permut-plot: " << printable(text) << "\n"; }

// A message of several lines (gnuplot's own messages after ours), each line
// made printable.
void say_lines(const std::string& text) {
  std::string lines;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (end == text.size() && start == end && start > 0) break;  // a final line break
    lines += (start > 0 ? "\n" : "") + printable(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  std::cerr << "permut-plot: " << lines << "\n";
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The bytes of `name` ("-": standard input), or nullopt after saying why not.
std::optional<std::string> read_input(const std::string& name) {
  files::WholeFile file = files::read_whole_file(name, tables::MOST_STEP_TABLE_BYTES);
  if (!file.bytes) say("cannot read " + name + ": " + file.failure);
  return std::move(file.bytes);
}

struct Options {
  std::string results, steps, title;
  bool title_given = false, zobs_log = false;
  std::vector<std::string> files;
};

// Parses the command line; nullopt with the exit status when the run ends here.
std::optional<Options> parse_options(int argc, char** argv, int& status) {
  CLI::App app;
  app.set_help_flag();
  Options o;
  bool help = false, version = false;
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  app.add_option("--results", o.results)->type_name("FILE");
  app.add_option("--steps", o.steps)->type_name("FILE");
  app.add_option("--title", o.title)->type_name("TEXT");
  app.add_flag("--zobs-log", o.zobs_log);
  app.add_option("files", o.files);
  // Words that look like options but are none are caught below, in plain words,
  // rather than by the parser's own message.
  app.allow_extras();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ArgumentMismatch& e) {
    // The parser's message names the option among words of its own.
    const std::string what = e.what();
    say(what.find("--title") != std::string::npos
            ? std::string("--title needs a text") + TRY_HELP
            : std::string(what.find("--steps") != std::string::npos ? "--steps" : "--results") + " needs a file name" +
                  TRY_HELP);
    status = EXIT_BAD_INPUT;
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    say(e.what() + std::string(TRY_HELP));
    status = EXIT_BAD_INPUT;
    return std::nullopt;
  }
  if (const std::vector<std::string> extra = app.remaining(); !extra.empty()) {
    const std::string& first = extra.front();
    say((first.size() > 1 && first[0] == '-' ? "unknown option '" + first + "'"
                                             : "one argument too many: '" + first + "'") +
        TRY_HELP);
    status = EXIT_BAD_INPUT;
    return std::nullopt;
  }
  if (help || version) {
    std::cout << (help ? std::string(HELP) : "permut-plot " + std::string(PERMUT_VERSION) + "\n");
    status = EXIT_DRAWN;
    return std::nullopt;
  }
  o.title_given = app.count("--title") > 0;
  const bool results_form = app.count("--results") > 0;
  std::string wrong;
  if (results_form && o.results.empty())
    wrong = "--results needs a file name";
  else if (app.count("--steps") > 0 && o.steps.empty())
    wrong = "--steps needs a file name";
  else if (results_form && o.files.size() != 1)
    wrong = "with --results, expected one name, the PICTURE; found " + std::to_string(o.files.size());
  else if (!results_form && o.files.size() != 2)
    wrong = "expected two names, TRANSCRIPT and PICTURE; found " + std::to_string(o.files.size());
  else
    for (const auto& f : o.files)
      if (f.empty()) wrong = "a file name is empty";
  if (!wrong.empty()) {
    say(wrong + TRY_HELP);
    status = EXIT_BAD_INPUT;
    return std::nullopt;
  }
  return o;
}

}  // namespace

namespace {

// The steps.csv of --steps, when given; false (said) when it cannot be read.
bool read_steps(const Options& options, std::optional<Steps>& steps) {
  if (options.steps.empty()) return true;
  const auto bytes = read_input(options.steps);
  if (!bytes) return false;
  auto parsed = parse_steps(*bytes);
  if (!parsed.value) {
    say(options.steps + ": " + parsed.error);
    return false;
  }
  steps = std::move(*parsed.value);
  return true;
}

// The chart of a results file's bytes; none (said) when it cannot be drawn:
// the exit status is then EXIT_BAD_INPUT.
std::optional<Chart> results_chart(const Options& options, const std::string& bytes, const std::string& shown,
                                   const std::optional<Steps>& steps) {
  const auto parsed = parse_results(bytes);
  if (!parsed.value) {
    say(shown + ": " + parsed.error);
    return std::nullopt;
  }
  if (steps) {
    if (const std::string why = steps_mismatch(*steps, *parsed.value); !why.empty()) {
      say(options.steps + " does not belong to " + shown + ": " + why);
      return std::nullopt;
    }
  }
  return chart_of(*parsed.value);
}

// The chart of a transcript, read as a stream, line by line; none (said)
// when it cannot be drawn, with the exit status in `status`.
std::optional<Chart> transcript_chart(const Options& options, const std::string& input, const std::string& shown,
                                      const std::optional<Steps>& steps, int& status) {
  status = EXIT_BAD_INPUT;
  files::LineReader reader(input, LONGEST_TRANSCRIPT_LINE);
  if (!reader.failure().empty()) {
    say("cannot read " + input + ": " + reader.failure());
    return std::nullopt;
  }
  const ParseResult parsed = parse_transcript([&reader](std::string& line, bool& terminated, std::string& error) {
    switch (reader.next(line, terminated)) {
      case files::LineReader::Got::Line:
        return LineStatus::Line;
      case files::LineReader::Got::End:
        return LineStatus::End;
      case files::LineReader::Got::Failed:
        break;
    }
    error = reader.failure();
    return LineStatus::Failed;
  });
  if (!parsed.transcript) {
    say(shown + " is not a transcript of permut: " + parsed.error);
    return std::nullopt;
  }
  const Transcript& t = *parsed.transcript;
  if (steps && t.steps && static_cast<std::int64_t>(steps->rows.size()) != *t.steps) {
    say(options.steps + " does not belong to " + shown + ": it has " + std::to_string(steps->rows.size()) +
        " steps, the transcript " + std::to_string(*t.steps));
    return std::nullopt;
  }
  for (const auto& note : missing_parts(t)) say(shown + ": " + note);
  if (t.pooled.empty()) {
    say(shown + ": nothing to draw: the transcript has no pooled table rows; no picture written");
    status = EXIT_NOT_DRAWN;
    return std::nullopt;
  }
  return chart_of(t);
}

// Draws the chart into the picture with gnuplot; returns the exit status.
int draw(const Chart& chart, const std::string& output, const std::string& shown) {
  std::vector<std::string> notes;
  const std::string script = gnuplot_script(chart, format_for(output), notes);
  for (const auto& note : notes) say(shown + ": " + note);
  const char* program = std::getenv("PERMUT_PLOT_GNUPLOT");
  const std::string failure = run_gnuplot(program && *program ? program : "gnuplot", script, output);
  if (!failure.empty()) {
    say_lines(failure);
    return EXIT_NOT_DRAWN;
  }
  return EXIT_DRAWN;
}

}  // namespace

int plot_main(int argc, char** argv) {
  int status = 0;
  const auto options = parse_options(argc, argv, status);
  if (!options) return status;
  const std::string output = options->files.back();
  const std::string input = options->results.empty() ? options->files.front() : options->results;

  for (const std::string& in : {input, options->steps})
    if (!in.empty() && in != "-" && same_file(in, output)) {
      say("the picture " + output + " would overwrite " + in);
      return EXIT_BAD_INPUT;
    }
  // A transcript is read as a stream, line by line; a results file whole,
  // before the steps.
  std::optional<std::string> bytes;
  if (!options->results.empty() && !(bytes = read_input(input))) return EXIT_BAD_INPUT;
  std::optional<Steps> steps;
  if (!read_steps(*options, steps)) return EXIT_BAD_INPUT;

  const std::string shown = input == "-" ? "standard input" : input;
  status = EXIT_BAD_INPUT;
  std::optional<Chart> chart = options->results.empty() ? transcript_chart(*options, input, shown, steps, status)
                                                        : results_chart(*options, *bytes, shown, steps);
  if (!chart) return status;
  if (steps) add_steps(*chart, *steps);
  chart->title = options->title_given ? options->title : shown;
  chart->zobs_log = options->zobs_log;
  return draw(*chart, output, shown);
}

}  // namespace permut::plot
