#include "prepare/prepare_main.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "permut_version.h"
#include "prepare/check.h"
#include "prepare/data_set.h"
#include "prepare/study_table.h"
#include "prepare/write_together.h"

namespace permut::prepare {
namespace {

constexpr const char* TOOL = "permut-prepare";

constexpr const char* HELP =
    "Usage: permut-prepare [OPTIONS] STUDIES.csv\n"
    "  or:  permut-prepare --check [DIR] [--studies N --steps M]\n"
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
    "  --check         check the data files of a folder instead; changes no file\n"
    "  --studies N     with --check: the number of studies (default: from answers.txt)\n"
    "  --steps M       with --check: the number of steps (default: from answers.txt)\n"
    "  -h, --help      print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "The table:\n"
    "  A header row names the columns, in any order and any case; fields are separated\n"
    "  by commas or by semicolons. Columns: study (a label) and year (both optional),\n"
    "  and one effect form: ai, bi, ci, di (2x2 cells: events and non-events, treated\n"
    "  then control); ai, n1i, ci, n2i (events and group sizes); yi, vi, ni (log odds\n"
    "  ratio, its variance, subjects); or, lower, upper, ni (odds ratio, 95 % limits,\n"
    "  subjects). Studies are ordered by year; a table with a zero cell gets 1/2 added\n"
    "  to all four of its cells.\n";

void say(const std::string& text) { std::cerr << TOOL << ": " << text << "\n"; }

// A table of studies is small: a file far larger than 100 rows could be is
// refused rather than read.
constexpr std::size_t MAX_TABLE_BYTES = 16u << 20;

std::optional<std::string> read_table_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    say(path + ": cannot read: " + std::strerror(errno));
    return std::nullopt;
  }
  std::string bytes;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() <= MAX_TABLE_BYTES) bytes.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) {
    say(path + ": cannot read: " + std::strerror(err));
    return std::nullopt;
  }
  if (bytes.size() > MAX_TABLE_BYTES) {
    say(path + ": found a file of more than 16 MiB, expected a table of at most 100 studies");
    return std::nullopt;
  }
  return bytes;
}

// A word for the shell: quoted when it holds anything but plain characters.
std::string shell_word(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./+,:@%") ==
                        std::string::npos)
    return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

const char* form_words(EffectForm form) {
  switch (form) {
    case EffectForm::cells: return "2x2 cells";
    case EffectForm::events: return "events and group sizes";
    case EffectForm::log_odds: return "log odds ratios and variances";
    case EffectForm::limits: return "odds ratios with 95 % limits";
  }
  return "";
}

void print_summary(const std::string& input, const std::string& dir, const StudyTable& table, const DataSet& data,
                   bool by_study, int runs) {
  std::int64_t subjects = 0;
  for (const auto& s : data.studies) subjects += s.subjects;
  std::cout << "Read " << data.studies.size() << " studies from " << input << " (" << form_words(table.form) << "), "
            << subjects << " subjects";
  if (data.has_years) {
    const auto first = data.studies.front().year, last = data.studies.back().year;
    std::cout << ", " << (first == last ? "year " + std::to_string(first)
                                        : "years " + std::to_string(first) + " to " + std::to_string(last));
  }
  std::cout << ".\n" << data.steps.size() << " information steps, "
            << (by_study ? "one per study"
                         : data.has_years ? "one per year" : "one per study in the table's order (no year column)")
            << ".\n";

  if (table.form == EffectForm::cells || table.form == EffectForm::events) {
    std::string corrected;
    int count = 0;
    for (const auto& s : data.studies) {
      if (!s.corrected) continue;
      ++count;
      std::string where = data.has_years ? std::to_string(s.year) + ", " : std::string();
      where += "line " + std::to_string(s.line);
      corrected += std::string(corrected.empty() ? "" : "; ") + (s.label.empty() ? "" : s.label + " ") + "(" +
                   where + ")";
    }
    if (count == 0)
      std::cout << "No table has a zero cell: no correction was needed.\n";
    else
      std::cout << "1/2 added to all four cells of " << count << (count == 1 ? " table" : " tables")
                << " with a zero cell (the usual default): " << corrected << ".\n";
  }

  std::cout << "Wrote OR.txt, VAR.txt, NoSubjects.txt, YearStep.txt, answers.txt (" << data.studies.size()
            << " studies, " << data.steps.size() << " steps, " << runs << " runs) and steps.csv into "
            << (dir == "." ? std::string("the current folder") : dir) << ".\n";
  std::cout << "Next: " << (dir == "." ? std::string() : "cd " + shell_word(dir) + " && ")
            << "permut --results results.csv < answers.txt\n";
}

std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The number of runs: a whole number the program reads as a 32-bit count.
const CLI::Validator run_count(
    [](std::string& text) -> std::string {
      const bool digits = !text.empty() && text.size() <= 10 &&
                          text.find_first_not_of("0123456789") == std::string::npos;
      if (digits && std::stoll(text) <= 2147483647) return {};
      return "found \"" + text + "\", expected a whole number of runs from 0 to 2147483647";
    },
    "N");

}  // namespace

int prepare_main(int argc, char** argv) {
  CLI::App app{"", TOOL};
  app.set_help_flag();
  bool help = false, version = false, by_study = false, force = false, check = false;
  std::string input, dir = ".";
  int runs = 1000;
  std::int32_t studies = 0, steps = 0;
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  app.add_option("STUDIES.csv", input);
  CLI::Option* dir_option = app.add_option("--dir", dir);
  CLI::Option* runs_option = app.add_option("--runs", runs)->type_name("N")->check(run_count);
  CLI::Option* by_study_option = app.add_flag("--by-study", by_study);
  CLI::Option* force_option = app.add_flag("--force", force);
  CLI::Option* check_option = app.add_flag("--check", check);
  CLI::Option* studies_option = app.add_option("--studies", studies)->type_name("N");
  CLI::Option* steps_option = app.add_option("--steps", steps)->type_name("M");
  for (CLI::Option* o : {dir_option, runs_option, by_study_option, force_option}) {
    o->excludes(check_option);
    o->excludes(studies_option);
    o->excludes(steps_option);
  }
  studies_option->needs(check_option)->needs(steps_option);
  steps_option->needs(check_option)->needs(studies_option);
  app.allow_extras();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    say(one_line(e.what()) + " (see permut-prepare --help)");
    return EXIT_BAD_INPUT;
  }
  if (const std::vector<std::string> extra = app.remaining(); !extra.empty()) {
    const std::string& first = extra.front();
    say(first.size() > 1 && first[0] == '-' ? "unknown option '" + first + "' (see permut-prepare --help)"
                                            : "one argument too many: '" + first + "' (see permut-prepare --help)");
    return EXIT_BAD_INPUT;
  }
  if (help) {
    std::cout << HELP;
    return EXIT_DONE;
  }
  if (version) {
    std::cout << TOOL << " " << permut::version << "\n";
    return EXIT_DONE;
  }
  if (check) {
    const std::string folder = input.empty() ? "." : input;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
      say(folder + " is not a folder (see permut-prepare --help)");
      return EXIT_BAD_INPUT;
    }
    CheckCounts counts;
    if (*studies_option) {
      counts.studies = studies;
      counts.steps = steps;
    }
    const CheckResult result = check_folder(folder, counts);
    std::cout << result.report;
    return result.errors > 0 ? EXIT_NOT_WRITTEN : EXIT_DONE;
  }
  if (input.empty()) {
    say("expected the CSV table of studies (see permut-prepare --help)");
    return EXIT_BAD_INPUT;
  }
  if (dir.empty()) dir = ".";

  const std::optional<std::string> bytes = read_table_file(input);
  if (!bytes) return EXIT_BAD_INPUT;
  StudyTable table;
  DataSet data;
  try {
    table = read_study_table(*bytes);
    data = make_data_set(table, by_study);
  } catch (const TableError& e) {
    say(input + ":" + std::to_string(e.line()) + ":" + std::to_string(e.column()) + ": " + e.what());
    return EXIT_BAD_INPUT;
  }

  const std::vector<OutputFile> files = data_files(data, runs);
  // Not even --force replaces a folder (the set would be left half written)
  // or the table being read.
  for (const auto& f : files) {
    std::error_code ec;
    const std::string target = dir == "." ? f.name : dir + "/" + f.name;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(target, ec))) {
      say(target + " is a folder; nothing was written");
      return EXIT_BAD_INPUT;
    }
    if (std::filesystem::equivalent(input, target, ec)) {
      say("writing " + target + " would replace the table " + input + "; nothing was written");
      return EXIT_BAD_INPUT;
    }
  }
  if (!force) {
    const std::vector<std::string> there = existing_files(dir, files);
    if (!there.empty()) {
      say(already_holds(dir, there));
      return EXIT_BAD_INPUT;
    }
  }
  if (const WriteOutcome written = write_together(dir, files, force); !written.failure.empty()) {
    say(written.failure);
    // Files that another run put there first are what this run would have met above.
    return written.already_there ? EXIT_BAD_INPUT : EXIT_NOT_WRITTEN;
  }
  print_summary(input, dir, table, data, by_study, runs);
  return EXIT_DONE;
}

}  // namespace permut::prepare
