/*
 * Runs the command line of permut-prepare. prepare_main() parses the arguments into a
 * PrepareOptions and hands it to one action, which returns the exit status. Preparing reads the
 * table, forms the data set, asks may_write() and only then writes the files; checking and
 * recovering work on a folder instead. Results go to standard output, while errors, warnings and
 * waiting notices go through say() to standard error.
 */
#include "prepare/prepare_main.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "printable/printable.h"
#include "files/file_set.h"
#include "permut_version.h"
#include "prepare/check.h"
#include "tables/data_set.h"
#include "tables/study_table.h"
#include "prepare/write_together.h"

namespace permut::prepare {
namespace {

constexpr const char* TOOL = "permut-prepare";

constexpr const char* HELP =
    "Usage: permut-prepare [OPTIONS] STUDIES.csv\n"
    "  or:  permut-prepare --check [DIR] [--studies N --steps M]\n"
    "  or:  permut-prepare --recover [DIR]\n"
    "Prepares the input files of permut from a CSV table of studies: OR.txt, VAR.txt,\n"
    "NoSubjects.txt, YearStep.txt, answers.txt and steps.csv (the years of the steps).\n"
    "With --check, reads the data files in DIR (default: the current folder) as permut\n"
    "reads them and reports every problem with its file and line; exit status 0 when\n"
    "permut would run normally, 1 when it would stop or give a result that was not meant.\n"
    "\n"
    "Options:\n"
    "  --dir DIR       write the files into DIR (default: the current folder)\n"
    "  --runs N        the number of permutation runs in answers.txt (default: 1000)\n"
    "  --by-study      one information step per study (default: one per year)\n"
    "  --force         replace files that are already there\n"
    "  --strict        refuse a table with a missing value (default: drop its row)\n"
    "  --check         check the data files of a folder instead; changes no file\n"
    "  --recover       finish an unfinished replacement of the data files of a folder\n"
    "                  (a permut-prepare stopped while it renamed them): the old files\n"
    "                  are put back; nothing new is written\n"
    "  --studies N     with --check: the number of studies (default: from answers.txt)\n"
    "  --steps M       with --check: the number of steps (default: from answers.txt)\n"
    "  -h, --help      print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "The table:\n"
    "  A header row names the columns, in any order and any case; fields are separated\n"
    "  by commas or by semicolons. Columns: year and a label (study, else author,\n"
    "  authors, trial, label or id), both optional, and one effect form: ai, bi,\n"
    "  ci, di (2x2 cells: events and non-events, treated then control); ai, n1i,\n"
    "  ci, n2i (events and group sizes); yi, vi, ni (log odds ratio, its variance,\n"
    "  subjects); or, lower, upper, ni (odds ratio, 95 % limits, subjects). Other\n"
    "  columns are ignored. A row with a missing value (empty, NA, NaN or .) in a\n"
    "  column it needs is left out with a warning. Studies are ordered by year; a\n"
    "  table with a zero cell gets 1/2 added to all four of its cells.\n";

// Every message goes through printable(): file names and table text are the
// user's, and must not reach the terminal as control characters.
void say(const std::string& text) { std::cerr << TOOL << ": " << printable(text) << "\n"; }

// Returns the whole content of the file, or nothing after having said why, so the caller only has
// to choose the exit status.
std::optional<std::string> read_table_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    say(path + ": cannot read: " + std::strerror(errno));
    return std::nullopt;
  }
  // Read in pieces, and only until the limit is passed: `bytes` never grows by more than one
  // buffer beyond MAX_TABLE_BYTES, however long the input is. Being over the limit is what the
  // size test further down looks for.
  std::string bytes;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() <= tables::MAX_TABLE_BYTES) bytes.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose(), which may change errno.
  const int err = errno;
  std::fclose(f);
  // Comes before the size test, so a read error is named as such, and a partly read table is never
  // returned.
  if (failed) {
    say(path + ": cannot read: " + std::strerror(err));
    return std::nullopt;
  }
  if (bytes.size() > tables::MAX_TABLE_BYTES) {
    // The shift turns bytes into whole MiB.
    say(path + ": found a file of more than " + std::to_string(tables::MAX_TABLE_BYTES >> 20) +
        " MiB, expected a table of at most " + std::to_string(MAXDIM) + " studies");
    return std::nullopt;
  }
  return bytes;
}

// A word for the shell: as it is when it holds only plain characters, else
// quoted; with control characters in it, in $'...' with them escaped, so
// that the hint can be pasted and still shows nothing raw.
std::string shell_word(const std::string& s) {
  // An empty word is not plain: it falls through to the quoted form '', since without quotes the
  // shell would see no argument at all.
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./+,:@%") ==
                        std::string::npos)
    return s;
  if (printable(s) != s) {
    std::string q = "$'";
    for (char c : printable(s)) q += c == '\'' ? std::string("\\'") : std::string(1, c);
    return q + "'";
  }
  std::string q = "'";
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // added and the quoting opened again: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string folder_words(const std::string& dir) { return dir == "." ? std::string("the current folder") : dir; }

// Called only after the files are written. The hint changes into `dir` first, because the file
// names in the command are relative to it.
void print_summary(const std::string& input, const std::string& dir, const tables::Prepared& p, bool by_study,
                   int runs) {
  const tables::DataSet& data = p.data;
  for (const std::string& line : tables::summary_lines(p, input, by_study)) std::cout << line << "\n";
  std::cout << "Wrote OR.txt, VAR.txt, NoSubjects.txt, YearStep.txt, answers.txt (" << data.studies.size()
            << " studies, " << data.steps.size() << " steps, " << runs << " runs) and steps.csv into "
            << printable(folder_words(dir)) << ".\n";
  // The transcript of a thousand runs goes to a file, not to the terminal.
  std::cout << "Next: " << (dir == "." ? std::string() : "cd " + shell_word(dir) + " && ")
            << "permut --results results.csv < answers.txt > run.txt\n";
}

// Flattens a parser message to the single line PrepareOptions::error promises: "a\nb\n" becomes "a
// b".
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The number of runs: a whole number the program reads as a 32-bit count.
const CLI::Validator run_count(
    [](std::string& text) -> std::string {
      // Ten digits at most keep std::stoll() from overflowing; 9999999999 still fits it and is
      // then refused by the comparison. Signs, blanks and decimal points fail the digit test.
      const bool digits = !text.empty() && text.size() <= 10 &&
                          text.find_first_not_of("0123456789") == std::string::npos;
      // For CLI11 an empty string means that the value is accepted; any other text is the error
      // message.
      if (digits && std::stoll(text) <= 2147483647) return {};
      return "found \"" + text + "\", expected a whole number of runs from 0 to 2147483647";
    },
    "N");

// What the command line asks for.
struct PrepareOptions {
  // `prepare` stands for a command line without an action flag, and parse_prepare_options() relies
  // on this default when it asks for the table.
  enum class Action { prepare, check, recover, help, version, error };
  Action action = Action::prepare;
  std::string error;  // for error: one line, without the tool's name
  std::string input;  // the table, or with --check and --recover the folder ("" for the current one)
  std::string dir = ".";
  int runs = 1000;
  bool by_study = false, force = false, strict = false;
  // Filled only when --studies and --steps were given; otherwise it keeps its defaults.
  CheckCounts counts;
};

// Parses argv[1..argc-1]. Reads no file and creates none.
PrepareOptions parse_prepare_options(int argc, char** argv) {
  PrepareOptions o;
  // Sets the error in `o` and returns a copy of it, so that each failing path can return in one
  // statement.
  const auto failure = [&](const std::string& what) {
    o.action = PrepareOptions::Action::error;
    o.error = what + " (see permut-prepare --help)";
    return o;
  };
  CLI::App app{"", TOOL};
  // Called without a name, this removes CLI11's own help flag. With it, -h would end parse() by an
  // exception, which the handler below would report as an error.
  app.set_help_flag();
  bool help = false, version = false, check = false, recover = false;
  std::int32_t studies = 0, steps = 0;
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  // One positional argument serves three actions: the table when preparing, the folder with
  // --check or --recover. It is not marked as required, since only preparing needs it.
  app.add_option("STUDIES.csv", o.input);
  CLI::Option* dir_option = app.add_option("--dir", o.dir);
  CLI::Option* runs_option = app.add_option("--runs", o.runs)->type_name("N")->check(run_count);
  CLI::Option* by_study_option = app.add_flag("--by-study", o.by_study);
  CLI::Option* force_option = app.add_flag("--force", o.force);
  CLI::Option* strict_option = app.add_flag("--strict", o.strict);
  CLI::Option* check_option = app.add_flag("--check", check);
  CLI::Option* recover_option = app.add_flag("--recover", recover);
  recover_option->excludes(check_option);
  CLI::Option* studies_option = app.add_option("--studies", studies)->type_name("N");
  CLI::Option* steps_option = app.add_option("--steps", steps)->type_name("M");
  // These options only make sense when files are written from a table, so each is refused together
  // with checking, its counts or recovering.
  for (CLI::Option* option : {dir_option, runs_option, by_study_option, force_option, strict_option}) {
    option->excludes(check_option);
    option->excludes(studies_option);
    option->excludes(steps_option);
    option->excludes(recover_option);
  }
  studies_option->excludes(recover_option);
  // The two counts need each other, so they come as a pair or not at all, and both need --check.
  studies_option->needs(check_option)->needs(steps_option);
  steps_option->needs(check_option)->needs(studies_option);
  // Left-over arguments then do not make parse() throw; they are reported below in the tool's own
  // words.
  app.allow_extras();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return failure(one_line(e.what()));
  }
  if (const std::vector<std::string> extra = app.remaining(); !extra.empty()) {
    const std::string& first = extra.front();
    // A lone "-" is too short to count as an option and is reported as an argument.
    return failure(first.size() > 1 && first[0] == '-' ? "unknown option '" + first + "'"
                                                       : "one argument too many: '" + first + "'");
  }
  // The first match wins: help goes before version, and both before the other actions. Since parse
  // errors have returned by now, --help next to an unknown option still ends in an error.
  if (help)
    o.action = PrepareOptions::Action::help;
  else if (version)
    o.action = PrepareOptions::Action::version;
  else if (check)
    o.action = PrepareOptions::Action::check;
  else if (recover)
    o.action = PrepareOptions::Action::recover;
  // Checking and recovering take an empty input as the current folder; preparing has no such
  // default.
  if (o.action == PrepareOptions::Action::prepare && o.input.empty())
    return failure("expected the CSV table of studies");
  // Testing one option is enough, because the parser accepts neither without the other.
  if (*studies_option) {
    o.counts.studies = studies;
    o.counts.steps = steps;
  }
  // An empty --dir means the current folder. The single form "." matters, since later code
  // compares with it to leave the folder out of paths and hints.
  if (o.dir.empty()) o.dir = ".";
  return o;
}

// How long --check waits for a permut-prepare writing in the folder.
constexpr double READ_WAIT_SECONDS = 30;

// Tests the folder, takes the reading, looks for an unfinished replacement and only then checks.
// `reading` stays in scope until the function returns, so it spans the check as well.
int run_check(const PrepareOptions& o) {
  const std::string folder = o.input.empty() ? "." : o.input;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    say(folder + " is not a folder (see permut-prepare --help)");
    return EXIT_BAD_INPUT;
  }
  // The files are read as one set: no writer replaces them meanwhile, and a
  // replacement left unfinished is named, not checked as if it were data.
  files::SetReading reading;
  // An empty answer means that the reading was obtained; otherwise the text says what stood in the
  // way. The callback tells the user about the wait, which could otherwise look like a hang.
  if (const std::string busy = reading.take(
          folder, READ_WAIT_SECONDS,
          [&] { say("waiting for another process writing the data files in " + folder_words(folder)); });
      !busy.empty()) {
    say(busy + "; gave up waiting after " + std::to_string(static_cast<int>(READ_WAIT_SECONDS)) +
        " s; nothing was checked");
    return EXIT_NOT_WRITTEN;
  }
  // Asked only after the reading is taken: before that, a writer still at work could be mistaken
  // for one that was stopped.
  if (const std::string journal = files::unfinished_replacement(folder); !journal.empty()) {
    say(folder_words(folder) + " holds an unfinished replacement of its data files (" + journal +
        "): a permut-prepare was stopped while it renamed them; " + "permut-prepare --recover" +
        (folder == "." ? std::string() : " " + shell_word(folder)) + " puts the old files back; nothing was checked");
    return EXIT_NOT_WRITTEN;
  }
  const CheckResult result = check_folder(folder, o.counts);
  std::cout << result.report;
  // Only errors change the exit status here. EXIT_NOT_WRITTEN thus also covers a check that found
  // errors, and the report itself goes to standard output in both cases.
  return result.errors > 0 ? EXIT_NOT_WRITTEN : EXIT_DONE;
}

// Notes are passed on as warnings before the failure is looked at, so they are shown whether or
// not the recovery succeeded.
int run_recover(const PrepareOptions& o) {
  const std::string folder = o.input.empty() ? "." : o.input;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    say(folder + " is not a folder (see permut-prepare --help)");
    return EXIT_BAD_INPUT;
  }
  const WriteOutcome recovered = recover_together(folder);
  for (const std::string& note : recovered.notes) say("warning: " + note);
  if (!recovered.failure.empty()) {
    say(recovered.failure);
    return EXIT_NOT_WRITTEN;
  }
  std::cout << "Nothing unfinished is left in " << printable(folder_words(folder)) << ".\n";
  return EXIT_DONE;
}

// Not even --force replaces a folder (the set would be left half written) or
// the table being read; without --force nothing that is there is replaced.
// Returns whether the files may be written, having said why not.
bool may_write(const PrepareOptions& o, const std::vector<tables::DataFile>& files) {
  for (const auto& f : files) {
    std::error_code ec;
    // The folder is left out when it is ".", so messages say "OR.txt" and not "./OR.txt".
    const std::string target = o.dir == "." ? f.name : o.dir + "/" + f.name;
    // symlink_status() does not follow links, so only a real folder is refused here, not a link
    // that leads to one.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(target, ec))) {
      say(target + " is a folder; nothing was written");
      return false;
    }
    // Compares the files themselves, not their names, so another spelling of the path or a link to
    // the table is recognised too. A target that does not exist gives false through `ec` instead
    // of an exception.
    if (std::filesystem::equivalent(o.input, target, ec)) {
      say("writing " + target + " would replace the table " + o.input + "; nothing was written");
      return false;
    }
  }
  // Placed after the loop, so --force skips only the question of existing files and not the two
  // refusals above.
  if (o.force) return true;
  const std::vector<std::string> there = existing_files(o.dir, files);
  if (there.empty()) return true;
  say(already_holds(o.dir, there));
  return false;
}

// Everything that can be refused because of the input is settled before write_together() is
// called, so a bad table or an occupied folder leaves the data files as they were.
int run_prepare(const PrepareOptions& o) {
  const std::optional<std::string> bytes = read_table_file(o.input);
  if (!bytes) return EXIT_BAD_INPUT;
  tables::Prepared p;
  try {
    // Works on the bytes in memory; the table file is already closed. A TableError carries the
    // position, which is shown as in "table.csv:4:7: ...", with the study named when it is known.
    p = tables::prepare_data_set(*bytes, {.step_per_study = o.by_study, .strict = o.strict});
  } catch (const tables::TableError& e) {
    say(o.input + ":" + std::to_string(e.line()) + ":" + std::to_string(e.column()) + ": " +
        (e.study().empty() ? std::string() : e.study() + ": ") + e.what());
    return EXIT_BAD_INPUT;
  }
  // Dropped rows are only warnings: the run goes on with the remaining studies.
  for (const tables::DroppedRow& row : p.table.dropped) {
    std::string columns;
    // Opens the quote for the first column and puts a comma before each later one, giving "ai",
    // "bi".
    for (const auto& c : row.columns) columns += (columns.empty() ? "\"" : ", \"") + c + "\"";
    say(o.input + ":" + std::to_string(row.line) + ": warning: " + (row.labelled ? row.study + ": " : "") +
        "no value in " + (row.columns.size() == 1 ? "column " : "columns ") + columns + "; the row is left out");
  }

  const std::vector<tables::DataFile> files = tables::data_files(p.data, o.runs);
  if (!may_write(o, files)) return EXIT_BAD_INPUT;
  // Gets `force` too, because files can appear in the folder after may_write() has looked.
  const WriteOutcome written = write_together(o.dir, files, o.force);
  // Shown before the failure is tested, so no note is lost when the writing fails.
  for (const std::string& note : written.notes) say("warning: " + note);
  if (!written.failure.empty()) {
    say(written.failure);
    // Files that another run put there first are what this run would have met above.
    return written.already_there ? EXIT_BAD_INPUT : EXIT_NOT_WRITTEN;
  }
  print_summary(o.input, o.dir, p, o.by_study, o.runs);
  return EXIT_DONE;
}

}  // namespace

// All actions but preparing return from within the switch. Preparing breaks out of it, so the
// function ends in a return on every path.
int prepare_main(int argc, char** argv) {
  const PrepareOptions options = parse_prepare_options(argc, argv);
  switch (options.action) {
    case PrepareOptions::Action::error:
      say(options.error);
      return EXIT_BAD_INPUT;
    case PrepareOptions::Action::help:
      std::cout << HELP;
      return EXIT_DONE;
    case PrepareOptions::Action::version:
      std::cout << TOOL << " " << permut::version << "\n";
      return EXIT_DONE;
    case PrepareOptions::Action::check:
      return run_check(options);
    case PrepareOptions::Action::recover:
      return run_recover(options);
    case PrepareOptions::Action::prepare:
      break;
  }
  return run_prepare(options);
}

}  // namespace permut::prepare
