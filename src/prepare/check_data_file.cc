/*
 * Reads one data file with the program's list reader and explains in plain words what the program
 * would make of it. Reading fills the value arrays together with a note for each item, giving its
 * line, column and kind of source, and the reports are built from these notes. The file is then
 * opened again for other purposes: to quote a word, to look for decimal commas, and to count
 * values beyond those asked for. Problems with the values the program takes are errors, while
 * surplus values are warnings. The small functions at the end let callers look up an item's origin
 * in the notes.
 */
#include "prepare/check_data_file.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/platform.h"

namespace permut::prepare {
namespace {

// Values counted beyond those the program reads, at most.
constexpr int EXTRA_LIMIT = 1000;

// A name in `dir` that differs from `name` only in case, or "".
std::string same_but_case(const std::string& dir, const std::string& name) {
  // Folds only the letters A to Z, so names that differ in the case of an accented letter are not
  // matched.
  const auto lower = [](std::string t) {
    for (char& c : t)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
  };
  // The error code forms keep a folder that cannot be listed from throwing; the loop ends and the
  // result is "", which merely drops the renaming hint.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string other = it->path().filename().string();
    if (other != name && lower(other) == lower(name)) return other;
  }
  return {};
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
      // For "0,57" the comma is at 1, so digits(0, 1) and digits(2, 4) both hold and the word is
      // kept. A sign moves the start to 1. "1,2,3" fails because its second part contains a comma,
      // and ",5" because its first part is empty.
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
  // A word that outgrows 40 bytes is marked and dropped as a whole at its end, so its first bytes
  // are never judged as if they were all of it. Only LF advances the line number; a CR just ends
  // the word.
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
  // Handles a last word with no line end after it. Once the loop has passed `last_line` there is
  // nothing left to judge.
  if (line <= last_line) end_word();
  return found;
}

class FolderCheck {
 public:
  FolderCheck(std::string dir, Findings& findings) : dir_(std::move(dir)), out_(findings) {}

  std::string path(const std::string& name) const { return dir_ == "." ? name : dir_ + "/" + name; }

  // Reads one file as the program does; returns whether all its values were
  // read, with them and where each came from.
  bool read(const FileCheck& f, RealArray& reals, IntArray& ints, ItemNotes& notes) {
    const std::string shown = path(f.name);
    std::error_code ec;
    // A dangling link counts as present here, since links are not followed, and is reported by the
    // opening below.
    if (!std::filesystem::exists(std::filesystem::symlink_status(shown, ec))) {
      const std::string other = same_but_case(dir_, f.name);
      std::string message = shown + " is missing; the program would create it empty and stop at its end.";
      if (!other.empty()) {
        message += ' ';
        message += path(other);
        message += " is there, but names are case-sensitive: rename it " + f.name + ".";
      }
      out_.error(0, message);
      return false;
    }
    if (not_readable_here(shown)) {
      out_.error(0, shown + " is not a regular file (a pipe or a device); the check does not read it.");
      return false;
    }
    ListReader in;
    // MissingFile::fail keeps the check from creating the file, which the program itself would do.
    if (const ReadResult failed = in.try_open_input(shown, MissingFile::fail)) {
      out_.error(0, shown + " cannot be opened: " + condition_words(*failed) + ".");
      return false;
    }
    if (f.count <= 0) return false;
    // The failure is held back rather than reported at once, so that odd items and decimal commas
    // among the values read before it are reported first; they may be what explains it.
    const ReadResult failed = f.integer ? in.try_read_values(ints, f.count, &notes)
                                        : in.try_read_values(reals, f.count, &notes);
    report_notes(f, notes,
                 [&](int i) { return f.integer ? static_cast<double>(ints(i)) : static_cast<double>(reals(i)); });
    // Odds ratios and variances are rarely whole: there "0,57" is a decimal
    // comma, where in the other files "1,2" may well be two counts.
    const bool decimals = f.name == "OR.txt" || f.name == "VAR.txt";
    const std::int64_t comma_line = decimals && !notes.notes.empty() ? report_decimal_commas(f, notes) : 0;
    if (failed) {
      report_failure(f, *failed);
      return false;
    }
    in.close();
    // Surplus values are looked for only after every value asked for was read. The line of the
    // first decimal comma goes along, because such a comma may be the reason for the surplus.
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
      // For "3*T" as the first item, items 1 to 3 have the same line, column and source, so `last`
      // moves on to the third and one message names "values 1 to 3". Setting k to `last` below
      // skips the others, while `n` still refers to the first.
      while (last + 1 < all.size() && all[last + 1].line == n.line && all[last + 1].column == n.column &&
             all[last + 1].source == n.source)
        ++last;
      const std::string items = last == k
                                    ? "value " + std::to_string(n.item)
                                    : "values " + std::to_string(n.item) + " to " + std::to_string(all[last].item);
      k = last;
      const std::string at = shown + ", line " + std::to_string(n.line) + ": ";
      switch (n.source) {
        case ItemSource::number:
          break;
        case ItemSource::logical: {
          const std::string word = word_at(shown, n.line, n.column);
          const bool truth = value_of(n.item) != 0;
          out_.error(n.line, at + "\"" + word + "\" is read as the logical value " +
                                 (truth ? "true (-1)" : "false (0)") + ", not as a number (" + items + ").");
          break;
        }
        case ItemSource::null:
          out_.error(n.line, at + "an empty value (a comma with no value before it, or r*) leaves " + items + " at 0.");
          break;
        case ItemSource::slash:
          out_.error(n.line, at + "\"/\" ends the list, so values " + std::to_string(n.item) + " to " +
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
        out_.error(0, shown + " holds " + plural(failed.items_done, "value", "values") + "; " +
                          plural(f.count, f.counted == "steps" ? "step was" : "study was",
                                 f.counted == "steps" ? "steps were" : "studies were") +
                          " asked for, so the program stops at the end of the file.");
        break;
      case Condition::SyntaxError:
        out_.error(failed.line, at + "\"" + word_at(shown, failed.line, failed.column) +
                                    "\" is not a number; the program stops there (syntax error, condition 59).");
        break;
      case Condition::ConversionError: {
        const std::string word = word_at(shown, failed.line, failed.column);
        // Quoted text and a number out of range raise the same condition, so the first character
        // decides which of the two the message describes.
        const bool text = !word.empty() && (word[0] == '\'' || word[0] == '"');
        out_.error(failed.line, at +
                                    (text ? "quoted text is not a number"
                                          : "\"" + word + "\" does not fit " +
                                                (f.integer ? "a 32-bit whole number" : "a single-precision real")) +
                                    "; the program stops there (conversion error, condition 64).");
        break;
      }
      default:
        out_.error(0, shown + " cannot be read: " + condition_words(failed) + ".");
        break;
    }
  }

  // Values after the last one the program reads, which it ignores.
  // `comma_line`: the first line with a decimal comma, or 0.
  void report_extra(const FileCheck& f, std::int64_t comma_line) {
    const std::string shown = path(f.name);
    ListReader in;
    if (in.try_open_input(shown, MissingFile::fail)) return;
    // The file is read again from its start, this time skipping values, and the note looked up is
    // that of the first item past the count. With a count of 6 that is item 7, and at most 1006
    // values are skipped.
    ItemNotes first_extra(f.count + 1, f.count + 1);
    const ReadResult failed = in.try_skip_values(f.count + EXTRA_LIMIT, &first_extra);
    const ItemNote* extra = first_extra.find(f.count + 1);
    // The values asked for have already been read without failure, so a bad word met here lies
    // after them. It is a warning, as the program stops reading before it.
    if (failed && (failed->condition == Condition::SyntaxError || failed->condition == Condition::ConversionError)) {
      out_.warning(failed->line, shown + ", line " + std::to_string(failed->line) + ": \"" +
                                     word_at(shown, failed->line, failed->column) + "\" after the " +
                                     std::to_string(f.count) +
                                     " values the program reads is not a number; the program ignores it.");
      return;
    }
    if (extra == nullptr || extra->source == ItemSource::slash) return;  // nothing after the values read
    const std::string at = shown + ", line " + std::to_string(extra->line) + ": ";
    const std::string why = comma_line > 0 ? " (the decimal comma on line " + std::to_string(comma_line) +
                                                 " made two values of one)"
                                           : "";
    // No failure and no slash means that the limit was reached with the file still giving values,
    // so the exact number is unknown and the message says "more than".
    if (!failed && first_extra.slash_at == 0) {
      out_.warning(extra->line, at + "the file holds more than " + std::to_string(f.count + EXTRA_LIMIT) + " values" +
                                    why + "; the program reads the first " + std::to_string(f.count) +
                                    " and ignores the rest from here on.");
      return;
    }
    if (!failed || failed->condition == Condition::EndOfFile) {
      // The total comes from whichever ended the list. A slash standing as item 9 means 8 values
      // were held; at the end of the file the reader's own count of finished items is used.
      const int held = !failed ? first_extra.slash_at - 1 : failed->items_done;
      out_.warning(extra->line, at + "the file holds " + std::to_string(held) + " values" + why +
                                    "; the program reads the first " + std::to_string(f.count) +
                                    " and ignores the rest from here on.");
    }
  }

  // Returns the first line with one, or 0.
  std::int64_t report_decimal_commas(const FileCheck& f, const ItemNotes& notes) {
    std::int64_t first = 0;
    std::int64_t last_line = 0;
    // The search stops at the last line from which a value was taken, so a comma further down,
    // which the program does not reach, is not reported as an error.
    for (const auto& n : notes.notes) last_line = std::max(last_line, n.line);
    const std::string shown = path(f.name);
    for (const auto& [line, word] : decimal_commas(shown, last_line)) {
      if (first == 0) first = line;
      // "0,57" is shown as the two values 0 and 57, with 0.57 as the suggested spelling. The words
      // come in file order, so `first` is the lowest line.
      const std::string point = word.substr(0, word.find(',')) + "." + word.substr(word.find(',') + 1);
      out_.error(line, shown + ", line " + std::to_string(line) + ": \"" + word + "\" is read as two values, " +
                           word.substr(0, word.find(',')) + " and " + word.substr(word.find(',') + 1) +
                           "; a decimal number is written with a point (" + point + ").");
    }
    return first;
  }

 private:
  std::string dir_;
  Findings& out_;
};

}  // namespace

// A file that exists but is neither a regular file nor a folder (a FIFO, a
// device): reading it may never end, so the check does not open it.
bool not_readable_here(const std::string& path) {
  std::error_code ec;
  // status follows links, so a link to a pipe is caught as well. If the status cannot be had, or
  // the path is a folder, the answer is false and the opening that follows has to deal with it.
  const auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) &&
         !std::filesystem::is_directory(st);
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

std::string condition_words(const ReadFailure& f) {
  const std::string system = f.os_error != 0 ? platform::system_error_text(f.os_error) : std::string();
  switch (f.condition) {
    case Condition::PermissionDenied:
      return "permission denied (condition 9)";
    case Condition::NoSuchDevice:
      return "no such device (condition 42)";
    case Condition::FileNameError:
      return "not a valid file name (condition 43)";
    case Condition::OpenFailure:
      // The system's own text is preferred where there is one, since it says more than the general
      // name of the condition; the number is added either way.
      return (system.empty() ? "open failure" : system) + " (condition 30)";
    case Condition::ReadError:
      return (system.empty() ? "read error" : system) + " (condition 39)";
    default:
      return "condition " + std::to_string(static_cast<int>(f.condition));
  }
}

std::string data_path(const std::string& dir, const std::string& name) { return dir == "." ? name : dir + "/" + name; }

bool read_data_file(const std::string& dir, const FileCheck& f, RealArray& reals, IntArray& ints, ItemNotes& notes,
                    Findings& out) {
  return FolderCheck(dir, out).read(f, reals, ints, notes);
}

bool from_number(const ItemNotes& notes, int item) {
  // An item without a note counts as not from a number, as does one left at 0 by an empty value or
  // a slash, so a caller can tell a written 0 from a default one.
  const ItemNote* n = notes.find(item);
  return n != nullptr && n->source == ItemSource::number;
}

std::int64_t line_number(const ItemNotes& notes, int item) {
  const ItemNote* n = notes.find(item);
  // 0 stands for an item without a note; real lines count from 1.
  return n ? n->line : 0;
}

std::string line_of(const ItemNotes& notes, int item) {
  const ItemNote* n = notes.find(item);
  return n ? ", line " + std::to_string(n->line) : std::string();
}

std::string real_text(float v) {
  char buf[32];
  // Nine significant digits are enough to tell any two single-precision values apart, so 0.1 shows
  // as 0.100000001. The longest results, such as "-1.17549435e-38", fit the buffer easily.
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

}  // namespace permut::prepare
