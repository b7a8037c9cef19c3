/*
 * Reads the three answers of answers.txt in the order studies, steps, runs, through one list
 * reader set up as for the console. After each successful read the item's note tells whether the
 * value came from a written number, and anything else is reported although reading goes on. The
 * first answer that cannot be read ends the loop and is explained instead. The caller may use the
 * counts only when the result is marked complete, which means that all three were read, not that
 * they are sensible.
 */
#include "prepare/check_answers.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/platform.h"
#include "prepare/check_data_file.h"

namespace permut::prepare {
namespace {

// Whether a line in the first 4 KiB of a file holds more than one word.
bool several_on_a_line(const std::string& path) {
  // A word starts at a non-separator that follows a separator or a line start, and each LF resets
  // the count. "12 5 1000" gives true at the 5, while the same numbers on three lines give false.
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

constexpr const char* ANSWER_WHAT[] = {"number of studies", "number of steps", "number of runs"};

// The answers file opened for reading, or -1 with the reason in `out`.
int open_answers(const std::string& shown, Findings& out) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone counts as present and
  // fails at the opening below, with the system's reason, instead of being called missing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(shown, ec))) {
    out.error(0, shown + " is missing; give the counts with --studies N --steps M, or prepare the folder again.");
    return -1;
  }
  // This must come before the opening, since opening or reading a pipe could wait forever.
  if (not_readable_here(shown)) {
    out.error(0, shown + " is not a regular file (a pipe or a device); the check does not read it.");
    return -1;
  }
  const platform::OpenedFile opened = platform::open_data_file(shown, false);
  if (opened.fd < 0)
    out.error(0,
              shown + " cannot be opened: " +
                  (opened.os_error != 0 ? platform::system_error_text(opened.os_error) : std::string("access denied")) +
                  ".");
  return opened.fd;
}

// Why the program cannot read answer `k` (0: studies, 1: steps, 2: runs).
void unread_answer(const std::string& shown, int k, const ReadFailure& failed, Findings& out) {
  const std::string at = shown + ", line " + std::to_string(failed.line) + ": ";
  const std::string word = word_at(shown, failed.line, failed.column);
  // The order of these tests matters. At the end of the file `k` is also the number of answers
  // already read, so it goes straight into the message. The byte order mark is tested before the
  // general syntax error, which would otherwise quote its unprintable bytes as a bad number.
  if (failed.condition == Condition::EndOfFile)
    out.error(0, shown + " holds " + plural(k, "answer", "answers") +
                     "; the program asks three questions (studies, steps, runs) and stops at its end" +
                     (several_on_a_line(shown) ? std::string(" (each answer goes on a line of its own: after an "
                                                             "answer the rest of its line is ignored).")
                                               : std::string(".")));
  else if (k == 0 && failed.line == 1 && word.rfind("\xEF\xBB\xBF", 0) == 0)
    out.error(failed.line, at + "the file starts with a byte order mark, which the program reads as text at its first "
                                "question (syntax error, condition 59).");
  else if (failed.condition == Condition::SyntaxError || failed.condition == Condition::ConversionError)
    out.error(failed.line, at + "\"" + word + "\" is not a whole number for the " + ANSWER_WHAT[k] +
                               "; the program stops there (condition " +
                               std::to_string(static_cast<int>(failed.condition)) + ").");
  else
    out.error(0, shown + " cannot be read: " + condition_words(failed) + ".");
}

// What the program makes of answer `k`, read as `value` from the item that
// `n` describes, when that is not the number written: a logical value, an
// empty item, a number with a fraction.
void check_answer(const std::string& shown, int k, std::int32_t value, const ItemNote& n, Findings& out) {
  const std::string at = shown + ", line " + std::to_string(n.line) + ": ";
  if (n.source == ItemSource::logical)
    out.error(n.line, at + "\"" + word_at(shown, n.line, n.column) + "\" is read as the logical value " +
                          (value == 0 ? "false (0)" : "true (-1)") + ", not as the " + ANSWER_WHAT[k] + ".");
  else if (n.source != ItemSource::number)
    out.error(n.line, at + "no value for the " + ANSWER_WHAT[k] + " (a comma or \"/\"); the program takes 0.");
  else if (const std::string word = word_at(shown, n.line, n.column);
           word.find_first_of(".eEdDqQ") != std::string::npos) {
    // strtod knows only "e" as the exponent letter, so d and q are replaced first: "1.5D1" becomes
    // "1.5e1", which is 15, and is accepted. A word with anything left over after the number gives
    // no value and so no message.
    const std::optional<double> v = [&]() -> std::optional<double> {
      std::string w = word;
      for (char& c : w)
        if (c == 'd' || c == 'D' || c == 'q' || c == 'Q') c = 'e';
      char* end = nullptr;
      const double d = std::strtod(w.c_str(), &end);
      return end && *end == '\0' ? std::optional<double>(d) : std::nullopt;
    }();
    if (v && *v != std::trunc(*v))
      out.error(n.line, at + "\"" + word + "\" is not a whole number; the program reads " + std::to_string(value) +
                            " as the " + ANSWER_WHAT[k] + ".");
  }
}

}  // namespace

Answers read_answers(const std::string& shown, Findings& out) {
  Answers a;
  const int fd = open_answers(shown, out);
  if (fd < 0) return a;
  // The program reads its answers from the console, with no byte order mark
  // skipped: the same reader on the same terms.
  ListReader in(fd, CONSOLE_IN_UNIT, shown);
  std::int32_t* answer[] = {&a.studies, &a.steps, &a.runs};
  bool ok = true;
  for (int k = 0; k < 3 && ok; ++k) {
    // Fresh notes for each answer, so that front() below describes the item just read and not the
    // first answer again.
    ItemNotes notes;
    if (const ReadResult failed = in.try_read_values(*answer[k], &notes)) {
      ok = false;
      unread_answer(shown, k, *failed, out);
      break;
    }
    check_answer(shown, k, *answer[k], notes.notes.front(), out);
  }
  // Reached after a failed answer too, as the loop is left by break; open_answers hands the
  // descriptor over to this function.
  platform::close_file(fd);
  a.complete = ok;
  return a;
}

}  // namespace permut::prepare
