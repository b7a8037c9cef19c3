#include "prepare/check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/checked_array.h"
#include "core/platform.h"
#include "textio/list_reader.h"

namespace permut::prepare {
namespace {

// The program's capacity and its least number of steps.
constexpr int CAPACITY = MAXDIM;
constexpr int MIN_STEPS = 2;
// Values counted beyond those the program reads, at most.
constexpr int EXTRA_LIMIT = 1000;
// Problems listed per file before the rest are only counted.
constexpr std::size_t LISTED_PER_FILE = 10;

std::string plural(std::int64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The report, one problem a line, each file's problems in the order of
// their lines.
class Findings {
 public:
  // `text` names its place as "FILE, line N: ..." or "FILE ..." (no line:
  // those come first).
  void add(bool error, const std::string& text) {
    (error ? errors : warnings) += 1;
    std::int64_t line = 0;
    if (const std::size_t at = text.find(", line "); at != std::string::npos)
      line = std::strtoll(text.c_str() + at + 7, nullptr, 10);
    pending_.push_back({line, (error ? "error: " : "warning: ") + text + "\n"});
  }
  void error(const std::string& text) { add(true, text); }
  void warning(const std::string& text) { add(false, text); }
  // Closes the list of one file.
  void end_file(const std::string& shown) {
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Pending& a, const Pending& b) { return a.line < b.line; });
    for (std::size_t i = 0; i < pending_.size() && i < LISTED_PER_FILE; ++i) report += pending_[i].text;
    if (pending_.size() > LISTED_PER_FILE)
      report += "  ... and " +
                plural(static_cast<std::int64_t>(pending_.size() - LISTED_PER_FILE), "more problem", "more problems") +
                " in " + shown + "\n";
    pending_.clear();
  }

  std::string report;
  int errors = 0, warnings = 0;

 private:
  struct Pending {
    std::int64_t line;
    std::string text;
  };
  std::vector<Pending> pending_;
};

// Records where each item's value came from.
struct ItemNotes : ItemObserver {
  explicit ItemNotes(int first_kept = 1, int last_kept = CAPACITY) : first(first_kept), last(last_kept) {}
  void on_item(const ItemNote& n) override {
    if (n.source == ItemSource::slash && slash_at == 0) slash_at = n.item;
    if (n.item >= first && n.item <= last) notes.push_back(n);
  }
  const ItemNote* find(int item) const {
    for (const auto& n : notes)
      if (n.item == item) return &n;
    return nullptr;
  }
  int first, last;
  int slash_at = 0;  // the item at which a "/" ended the list, or 0
  std::vector<ItemNote> notes;
};

// A file that exists but is neither a regular file nor a folder (a FIFO, a
// device): reading it may never end, so the check does not open it.
bool not_readable_here(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) &&
         !std::filesystem::is_directory(st);
}

// A name in `dir` that differs from `name` only in case, or "".
std::string same_but_case(const std::string& dir, const std::string& name) {
  const auto lower = [](std::string t) {
    for (char& c : t)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
  };
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string other = it->path().filename().string();
    if (other != name && lower(other) == lower(name)) return other;
  }
  return {};
}

// The text of the value at `line`, `column` (bytes, from 1) of a file: up
// to the next blank, tab, comma, slash or line end, at most 40 bytes.
std::string word_at(const std::string& path, std::int64_t line, std::int64_t column) {
  std::ifstream in(path, std::ios::binary);
  std::int64_t l = 1, c = 1;
  std::string word;
  for (char ch; in.get(ch);) {
    if (l == line && c >= column) {
      if (ch == '\n' || ch == '\r' || ch == ' ' || ch == '\t' || ch == '/' || (ch == ',' && !word.empty())) break;
      word += ch;
      if (word.size() >= 40) break;
    }
    if (ch == '\n') {
      if (l == line) break;
      ++l;
      c = 1;
    } else {
      ++c;
    }
  }
  return word;
}

// Lines (up to `last_line`) holding a value like "0,57": digits, one comma,
// digits, and nothing else between blanks, which the program reads as two
// values. Returns at most three, with their lines.
std::vector<std::pair<std::int64_t, std::string>> decimal_commas(const std::string& path, std::int64_t last_line) {
  std::vector<std::pair<std::int64_t, std::string>> found;
  std::ifstream in(path, std::ios::binary);
  std::int64_t line = 1;
  std::string word;
  bool too_long = false;
  const auto end_word = [&] {
    if (!too_long && !word.empty()) {
      std::size_t i = word[0] == '+' || word[0] == '-' ? 1 : 0;
      const std::size_t comma = word.find(',');
      const auto digits = [&](std::size_t from, std::size_t to) {
        if (from >= to) return false;
        for (std::size_t k = from; k < to; ++k)
          if (word[k] < '0' || word[k] > '9') return false;
        return true;
      };
      if (comma != std::string::npos && digits(i, comma) && digits(comma + 1, word.size()) && found.size() < 3)
        found.emplace_back(line, word);
    }
    word.clear();
    too_long = false;
  };
  for (char ch; in.get(ch) && line <= last_line;) {
    if (ch == '\n' || ch == '\r' || ch == ' ' || ch == '\t') {
      end_word();
      if (ch == '\n') ++line;
    } else if (word.size() < 40) {
      word += ch;
    } else {
      too_long = true;
    }
  }
  if (line <= last_line) end_word();
  return found;
}

std::string condition_words(const ReadFailure& f) {
  const std::string system = f.os_error != 0 ? platform::system_error_text(f.os_error) : std::string();
  switch (f.condition) {
    case Condition::PermissionDenied: return "permission denied (condition 9)";
    case Condition::NoSuchDevice: return "no such device (condition 42)";
    case Condition::FileNameError: return "not a valid file name (condition 43)";
    case Condition::OpenFailure: return (system.empty() ? "open failure" : system) + " (condition 30)";
    case Condition::ReadError: return (system.empty() ? "read error" : system) + " (condition 39)";
    default: return "condition " + std::to_string(static_cast<int>(f.condition));
  }
}

struct FileCheck {
  std::string name;     // as the program names it
  bool integer = false;
  int count = 0;        // values the program reads (already within 0..CAPACITY)
  std::string counted;  // "studies" or "steps"
};

class FolderCheck {
 public:
  FolderCheck(std::string dir, Findings& findings) : dir_(std::move(dir)), out_(findings) {}

  std::string path(const std::string& name) const { return dir_ == "." ? name : dir_ + "/" + name; }

  // Reads one file as the program does; returns whether all its values were
  // read, with them and where each came from.
  bool read(const FileCheck& f, RealArray& reals, IntArray& ints, ItemNotes& notes) {
    const std::string shown = path(f.name);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(shown, ec))) {
      const std::string other = same_but_case(dir_, f.name);
      out_.error(shown + " is missing; the program would create it empty and stop at its end." +
                 (other.empty() ? std::string()
                                : " " + path(other) + " is there, but names are case-sensitive: rename it " +
                                      f.name + "."));
      return false;
    }
    if (not_readable_here(shown)) {
      out_.error(shown + " is not a regular file (a pipe or a device); the check does not read it.");
      return false;
    }
    ListReader in;
    if (const ReadResult failed = in.try_open_input(shown, MissingFile::fail)) {
      out_.error(shown + " cannot be opened: " + condition_words(*failed) + ".");
      return false;
    }
    if (f.count <= 0) return false;
    const ReadResult failed =
        f.integer ? in.try_read_values(ints, f.count, &notes) : in.try_read_values(reals, f.count, &notes);
    report_notes(f, notes, [&](int i) { return f.integer ? static_cast<double>(ints(i)) : static_cast<double>(reals(i)); });
    // Odds ratios and variances are rarely whole: there "0,57" is a decimal
    // comma, where in the other files "1,2" may well be two counts.
    const bool decimals = f.name == "OR.txt" || f.name == "VAR.txt";
    const std::int64_t comma_line = decimals && !notes.notes.empty() ? report_decimal_commas(f, notes) : 0;
    if (failed) {
      report_failure(f, *failed);
      return false;
    }
    in.close();
    report_extra(f, comma_line);
    return true;
  }

  // Values that are not numbers the program took as meant.
  template <typename ValueOf>
  void report_notes(const FileCheck& f, const ItemNotes& notes, ValueOf value_of) {
    const std::string shown = path(f.name);
    const auto& all = notes.notes;
    for (std::size_t k = 0; k < all.size(); ++k) {
      const ItemNote& n = all[k];
      // The items of one repeat (r*c, r*) share its place: one report for them.
      std::size_t last = k;
      while (last + 1 < all.size() && all[last + 1].line == n.line && all[last + 1].column == n.column &&
             all[last + 1].source == n.source)
        ++last;
      const std::string items = last == k ? "value " + std::to_string(n.item)
                                          : "values " + std::to_string(n.item) + " to " + std::to_string(all[last].item);
      k = last;
      const std::string at = shown + ", line " + std::to_string(n.line) + ": ";
      switch (n.source) {
        case ItemSource::number: break;
        case ItemSource::logical: {
          const std::string word = word_at(shown, n.line, n.column);
          const bool truth = value_of(n.item) != 0;
          out_.error(at + "\"" + word + "\" is read as the logical value " + (truth ? "true (-1)" : "false (0)") +
                     ", not as a number (" + items + ").");
          break;
        }
        case ItemSource::null:
          out_.error(at + "an empty value (a comma with no value before it, or r*) leaves " + items + " at 0.");
          break;
        case ItemSource::slash:
          out_.error(at + "\"/\" ends the list, so values " + std::to_string(n.item) + " to " +
                     std::to_string(f.count) + " stay 0.");
          break;
      }
    }
  }

  void report_failure(const FileCheck& f, const ReadFailure& failed) {
    const std::string shown = path(f.name);
    const std::string at = shown + ", line " + std::to_string(failed.line) + ": ";
    switch (failed.condition) {
      case Condition::EndOfFile:
        out_.error(shown + " holds " + plural(failed.items_done, "value", "values") + "; " +
                   plural(f.count, f.counted == "steps" ? "step was" : "study was",
                          f.counted == "steps" ? "steps were" : "studies were") +
                   " asked for, so the program stops at the end of the file.");
        break;
      case Condition::SyntaxError:
        out_.error(at + "\"" + word_at(shown, failed.line, failed.column) +
                   "\" is not a number; the program stops there (syntax error, condition 59).");
        break;
      case Condition::ConversionError: {
        const std::string word = word_at(shown, failed.line, failed.column);
        const bool text = !word.empty() && (word[0] == '\'' || word[0] == '"');
        out_.error(at + (text ? "quoted text is not a number" : "\"" + word + "\" does not fit " +
                                                                   (f.integer ? "a 32-bit whole number"
                                                                              : "a single-precision real")) +
                   "; the program stops there (conversion error, condition 64).");
        break;
      }
      default:
        out_.error(shown + " cannot be read: " + condition_words(failed) + ".");
        break;
    }
  }

  // Values after the last one the program reads, which it ignores.
  // `comma_line`: the first line with a decimal comma, or 0.
  void report_extra(const FileCheck& f, std::int64_t comma_line) {
    const std::string shown = path(f.name);
    ListReader in;
    if (in.try_open_input(shown, MissingFile::fail)) return;
    ItemNotes first_extra(f.count + 1, f.count + 1);
    const ReadResult failed = in.try_skip_values(f.count + EXTRA_LIMIT, &first_extra);
    const ItemNote* extra = first_extra.find(f.count + 1);
    if (failed && (failed->condition == Condition::SyntaxError || failed->condition == Condition::ConversionError)) {
      out_.warning(shown + ", line " + std::to_string(failed->line) + ": \"" +
                   word_at(shown, failed->line, failed->column) + "\" after the " + std::to_string(f.count) +
                   " values the program reads is not a number; the program ignores it.");
      return;
    }
    if (extra == nullptr || extra->source == ItemSource::slash) return;  // nothing after the values read
    const std::string at = shown + ", line " + std::to_string(extra->line) + ": ";
    const std::string why =
        comma_line > 0 ? " (the decimal comma on line " + std::to_string(comma_line) + " made two values of one)" : "";
    if (!failed && first_extra.slash_at == 0) {
      out_.warning(at + "the file holds more than " + std::to_string(f.count + EXTRA_LIMIT) + " values" + why +
                   "; the program reads the first " + std::to_string(f.count) + " and ignores the rest from here on.");
      return;
    }
    if (!failed || failed->condition == Condition::EndOfFile) {
      const int held = !failed ? first_extra.slash_at - 1 : failed->items_done;
      out_.warning(at + "the file holds " + std::to_string(held) + " values" + why + "; the program reads the first " +
                   std::to_string(f.count) + " and ignores the rest from here on.");
    }
  }

  // Returns the first line with one, or 0.
  std::int64_t report_decimal_commas(const FileCheck& f, const ItemNotes& notes) {
    std::int64_t first = 0;
    std::int64_t last_line = 0;
    for (const auto& n : notes.notes) last_line = std::max(last_line, n.line);
    const std::string shown = path(f.name);
    for (const auto& [line, word] : decimal_commas(shown, last_line)) {
      if (first == 0) first = line;
      const std::string point = word.substr(0, word.find(',')) + "." + word.substr(word.find(',') + 1);
      out_.error(shown + ", line " + std::to_string(line) + ": \"" + word + "\" is read as two values, " +
                 word.substr(0, word.find(',')) + " and " + word.substr(word.find(',') + 1) +
                 "; a decimal number is written with a point (" + point + ").");
    }
    return first;
  }

 private:
  std::string dir_;
  Findings& out_;
};

bool from_number(const ItemNotes& notes, int item) {
  const ItemNote* n = notes.find(item);
  return n != nullptr && n->source == ItemSource::number;
}

std::string line_of(const ItemNotes& notes, int item) {
  const ItemNote* n = notes.find(item);
  return n ? ", line " + std::to_string(n->line) : std::string();
}

std::string real_text(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

// Whether a line in the first 4 KiB of a file holds more than one word.
bool several_on_a_line(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  int words = 0;
  bool in_word = false;
  char c;
  for (int n = 0; n < 4096 && in.get(c); ++n) {
    if (c == '\n') {
      words = 0;
      in_word = false;
      continue;
    }
    const bool separator = c == ' ' || c == '\t' || c == ',' || c == '\r';
    if (!separator && !in_word && ++words > 1) return true;
    in_word = !separator;
  }
  return false;
}

// The three answers of answers.txt, read like the console answers.
struct Answers {
  bool complete = false;
  std::int32_t studies = 0, steps = 0, runs = 0;
};

Answers read_answers(const std::string& shown, Findings& out) {
  Answers a;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(shown, ec))) {
    out.error(shown + " is missing; give the counts with --studies N --steps M, or prepare the folder again.");
    return a;
  }
  if (not_readable_here(shown)) {
    out.error(shown + " is not a regular file (a pipe or a device); the check does not read it.");
    return a;
  }
  const platform::OpenedFile opened = platform::open_data_file(shown, false);
  if (opened.fd < 0) {
    out.error(shown + " cannot be opened: " +
              (opened.os_error != 0 ? platform::system_error_text(opened.os_error) : std::string("access denied")) +
              ".");
    return a;
  }
  const int fd = opened.fd;
  // The program reads its answers from the console, with no byte order mark
  // skipped: the same reader on the same terms.
  ListReader in(fd, CONSOLE_IN_UNIT, shown);
  std::int32_t* answer[] = {&a.studies, &a.steps, &a.runs};
  const char* what[] = {"number of studies", "number of steps", "number of runs"};
  bool ok = true;
  for (int k = 0; k < 3 && ok; ++k) {
    ItemNotes notes;
    if (const ReadResult failed = in.try_read_values(*answer[k], &notes)) {
      ok = false;
      const std::string at = shown + ", line " + std::to_string(failed->line) + ": ";
      const std::string word = word_at(shown, failed->line, failed->column);
      if (failed->condition == Condition::EndOfFile)
        out.error(shown + " holds " + plural(k, "answer", "answers") +
                  "; the program asks three questions (studies, steps, runs) and stops at its end" +
                  (several_on_a_line(shown) ? std::string(" (each answer goes on a line of its own: after an "
                                                          "answer the rest of its line is ignored).")
                                            : std::string(".")));
      else if (k == 0 && failed->line == 1 && word.rfind("\xEF\xBB\xBF", 0) == 0)
        out.error(at + "the file starts with a byte order mark, which the program reads as text at its first "
                       "question (syntax error, condition 59).");
      else if (failed->condition == Condition::SyntaxError || failed->condition == Condition::ConversionError)
        out.error(at + "\"" + word + "\" is not a whole number for the " + what[k] +
                  "; the program stops there (condition " + std::to_string(static_cast<int>(failed->condition)) +
                  ").");
      else
        out.error(shown + " cannot be read: " + condition_words(*failed) + ".");
      break;
    }
    const ItemNote& n = notes.notes.front();
    const std::string at = shown + ", line " + std::to_string(n.line) + ": ";
    if (n.source == ItemSource::logical)
      out.error(at + "\"" + word_at(shown, n.line, n.column) + "\" is read as the logical value " +
                (*answer[k] == 0 ? "false (0)" : "true (-1)") + ", not as the " + what[k] + ".");
    else if (n.source != ItemSource::number)
      out.error(at + "no value for the " + what[k] + " (a comma or \"/\"); the program takes 0.");
    else if (const std::string word = word_at(shown, n.line, n.column);
             word.find_first_of(".eEdDqQ") != std::string::npos) {
      const std::optional<double> v = [&]() -> std::optional<double> {
        std::string w = word;
        for (char& c : w)
          if (c == 'd' || c == 'D' || c == 'q' || c == 'Q') c = 'e';
        char* end = nullptr;
        const double d = std::strtod(w.c_str(), &end);
        return end && *end == '\0' ? std::optional<double>(d) : std::nullopt;
      }();
      if (v && *v != std::trunc(*v))
        out.error(at + "\"" + word + "\" is not a whole number; the program reads " + std::to_string(*answer[k]) +
                  " as the " + what[k] + ".");
    }
  }
  platform::close_file(fd);
  a.complete = ok;
  return a;
}

// The closing line after problems, and the result.
CheckResult finish(Findings& out) {
  if (out.errors > 0)
    out.report += plural(out.errors, "error", "errors") +
                  (out.warnings ? " and " + plural(out.warnings, "warning", "warnings") : std::string()) +
                  ": permut would stop, or give a result that was not meant.\n";
  else if (out.warnings > 0)
    out.report += plural(out.warnings, "warning", "warnings") + "; permut would run normally.\n";
  return {out.report, out.errors, out.warnings};
}

}  // namespace

CheckResult check_folder(const std::string& dir_in, const CheckCounts& counts) {
  std::string dir = dir_in.empty() ? "." : dir_in;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  Findings out;
  FolderCheck folder(dir, out);

  // The counts the program would be given.
  std::int32_t studies = 0, steps = 0;
  if (counts.studies && counts.steps) {
    studies = *counts.studies;
    steps = *counts.steps;
  } else {
    const std::string shown = folder.path("answers.txt");
    const Answers a = read_answers(shown, out);
    out.end_file(shown);
    if (!a.complete) {
      out.report += "The data files are read once the numbers of studies and steps are known.\n";
      return finish(out);
    }
    studies = a.studies;
    steps = a.steps;
    if (a.runs < 0)
      out.error(shown + ": " + std::to_string(a.runs) + " runs; the number of runs cannot be negative.");
    else if (a.runs == 0)
      out.warning(shown + ": 0 runs; the program then gives no p-values.");
  }
  const auto check_count = [&](std::int32_t n, const std::string& one, const std::string& what, int least) {
    if (n < least)
      out.error(plural(n, one, what) + "; the analysis needs at least " + std::to_string(least) + ".");
    else if (n > CAPACITY)
      out.error(std::to_string(n) + " " + what + "; the program holds at most " + std::to_string(CAPACITY) +
                " and stops at the " + std::to_string(CAPACITY + 1) + "st (array bounds exceeded, condition 161).");
  };
  check_count(studies, "study", "studies", 2);
  check_count(steps, "step", "steps", MIN_STEPS);
  if (steps > studies && studies >= 2 && steps <= CAPACITY)
    out.error(std::to_string(steps) + " steps for " + std::to_string(studies) +
              " studies; each step must add at least one study.");
  out.end_file("the counts");

  if (out.errors > 0 && (studies < 2 || studies > CAPACITY || steps < MIN_STEPS || steps > CAPACITY)) {
    out.report += "The data files are read once the numbers of studies and steps are right.\n";
    return finish(out);
  }
  const int n_studies = studies;
  const int n_steps = steps;

  // OR.txt and VAR.txt: positive reals.
  for (const char* name : {"OR.txt", "VAR.txt"}) {
    const bool odds = std::string(name) == "OR.txt";
    const FileCheck f{name, false, n_studies, "studies"};
    RealArray values;
    IntArray unused;
    ItemNotes notes;
    if (folder.read(f, values, unused, notes)) {
      for (int i = 1; i <= f.count; ++i)
        if (from_number(notes, i) && !(values(i) > 0))
          out.error(folder.path(name) + line_of(notes, i) + ": " + (odds ? "the odds ratio " : "the variance ") +
                    real_text(values(i)) + " of study " + std::to_string(i) + " is not positive" +
                    (odds ? "; the program cannot take its logarithm and stops." : "."));
    }
    out.end_file(folder.path(name));
  }

  // NoSubjects.txt: whole, not negative.
  {
    const FileCheck f{"NoSubjects.txt", true, n_studies, "studies"};
    RealArray unused, as_reals;
    IntArray values;
    ItemNotes notes;
    if (folder.read(f, unused, values, notes)) {
      // Read again as reals, to see what the whole-number read cut off.
      ListReader in;
      const bool reals_ok = !in.try_open_input(folder.path(f.name), MissingFile::fail) &&
                            !in.try_read_values(as_reals, f.count);
      for (int i = 1; i <= f.count; ++i) {
        if (!from_number(notes, i)) continue;
        const std::string at = folder.path(f.name) + line_of(notes, i) + ": ";
        if (reals_ok && as_reals(i) != std::trunc(as_reals(i)))
          out.error(at + real_text(as_reals(i)) + " subjects in study " + std::to_string(i) +
                    " is not a whole number; the program reads " + std::to_string(values(i)) + ".");
        else if (values(i) < 0)
          out.error(at + std::to_string(values(i)) + " subjects in study " + std::to_string(i) +
                    " is negative.");
      }
    }
    out.end_file(folder.path(f.name));
  }

  // YearStep.txt: whole, increasing, from 1 to the number of studies.
  {
    const FileCheck f{"YearStep.txt", false, n_steps, "steps"};
    RealArray values;
    IntArray unused;
    ItemNotes notes;
    if (folder.read(f, values, unused, notes)) {
      const std::string shown = folder.path(f.name);
      double previous = 0;
      for (int j = 1; j <= f.count; ++j) {
        const double v = static_cast<double>(values(j));
        const double pooled = std::trunc(v);
        const std::string at = shown + line_of(notes, j) + ": step " + std::to_string(j);
        const std::string is = at + " is " + real_text(values(j));
        if (!from_number(notes, j)) {
          previous = pooled;
          continue;
        }
        if (pooled != v)
          out.error(is + ", not a whole number; the program pools the first " +
                    real_text(static_cast<float>(pooled)) + " studies.");
        if (pooled < 1)
          out.error(is + "; every step must pool at least one study.");
        else if (pooled > studies)
          out.error(is + ", more than the " + std::to_string(studies) + " studies.");
        else if (j > 1 && pooled <= previous)
          out.error(at + " pools " + real_text(static_cast<float>(pooled)) + " studies, no more than step " +
                    std::to_string(j - 1) + " (" + real_text(static_cast<float>(previous)) +
                    "); each value counts the studies up to its step.");
        previous = pooled;
      }
      const double last = std::trunc(static_cast<double>(values(f.count)));
      if (f.count >= 1 && last >= 1 && last < studies)
        out.warning(shown + line_of(notes, f.count) + ": the last step pools " + real_text(static_cast<float>(last)) +
                    " of the " + std::to_string(studies) + " studies.");
    }
    out.end_file(folder.path(f.name));
  }

  if (out.errors == 0 && out.warnings == 0)
    out.report += "No problems: permut reads " + plural(studies, "study", "studies") + " and " +
                  plural(steps, "step", "steps") + " from " + (dir == "." ? std::string("this folder") : dir) +
                  " as they are.\n";
  return finish(out);
}

}  // namespace permut::prepare
