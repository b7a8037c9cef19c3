/*
 * Reads a console transcript record by record, holding it to the exact layout permut prints, and
 * says in words which parts a shortened transcript lacks. parse_transcript hands a line source to
 * a Parser, whose run loop feeds lines to the state machine; the row functions check one record,
 * add it to the Transcript and return an error text, empty when all is well. The two field parsers
 * do the strict fixed-width reading beneath them. The counts echoed in the dialogue are stored
 * first, because the later tables are checked against them. missing_parts works afterwards on the
 * finished Transcript, through the flags set at each header and closing blank.
 */
#include "plot/transcript.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "printable/printable.h"
#include "transcript_layout/record_layout.h"
#include "transcript_layout/transcript_text.h"

namespace permut::plot {
namespace {

// The program's texts as whole records: the leading blank, then the text.
std::string record(std::string_view text) { return " " + std::string(text); }
// Prompts and table headers have to match a whole line; the echoes and RUN_PREFIX match the start
// of a line, with an integer field of fixed width after them.
const std::string PROMPT_STUDIES = record(transcript::PROMPT_STUDIES);
const std::string ECHO_STUDIES = record(transcript::ECHO_STUDIES);
const std::string PROMPT_STEPS = record(transcript::PROMPT_STEPS);
const std::string ECHO_STEPS = record(transcript::ECHO_STEPS);
const std::string PROMPT_RUNS = record(transcript::PROMPT_RUNS);
const std::string ECHO_RUNS = record(transcript::ECHO_RUNS);
const std::string POOLED_HEADER = record(transcript::POOLED_HEADER);
const std::string STABILITY_HEADER = record(transcript::STABILITY_HEADER);
const std::string RUN_PREFIX = record(transcript::RUN_LABEL);
constexpr std::string_view SIG_TEXT = transcript::SIG_LABEL;
constexpr std::string_view TERMINAL_PREFIX = " *** ";
// The library's report is a few records; far more is no transcript of permut
// (and would grow without bound).
constexpr std::size_t MOST_TERMINAL_RECORDS = 100;
// The one-blank text record, and the record with no item at all that opens the
// library's terminal-error report.
constexpr std::string_view BLANK_RECORD = "  ";
constexpr std::string_view EMPTY_RECORD = " ";

constexpr std::size_t INT_W = INTEGER_WIDTH;
constexpr std::size_t REAL_W = REAL_WIDTH;

// Accepts one or two blanks exactly. A line with no characters at all is not a blank record and
// fails in the states that expect one.
bool is_blank_record(std::string_view line) { return line == BLANK_RECORD || line == EMPTY_RECORD; }

// Splits `field` into leading blanks, one token and trailing blanks; nullopt
// when there is no token or a blank inside it.
std::optional<std::string_view> single_token(std::string_view field) {
  // An empty field and one of blanks alone both end here without a token.
  const std::size_t first = field.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t last = field.find_last_not_of(' ');
  const std::string_view token = field.substr(first, last - first + 1);
  if (token.find(' ') != std::string_view::npos) return std::nullopt;
  return token;
}

// A short quotation of a line for error messages, its control characters
// escaped.
std::string quote(std::string_view line) {
  // Counts characters before escaping, so the quotation can come out longer than this when control
  // characters are spelled out.
  constexpr std::size_t LIMIT = 50;
  std::string out = "\"";
  out += printable(line.substr(0, LIMIT));
  out += line.size() > LIMIT ? "...\"" : "\"";
  return out;
}

// NaN differs from itself under ==, yet a NaN printed in both tables is the same value and has to
// match.
bool same_value(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The record grammar as a state machine over whole lines.
class Parser {
 public:
  ParseResult run(const LineSource& next_line);

 private:
  // The order matters: line() compares states with >= to tell whether the dialogue is over, so the
  // dialogue states must stay ahead of PooledHeader.
  enum class State {
    Prompt1,
    Echo1,
    Prompt2,
    Echo2,
    Prompt3,
    Echo3,
    PooledHeader,
    PooledRows,
    StabilityHeader,
    StabilityRows,
    Runs,
    Report,
    TerminalError
  };

  // Returns an error text, or an empty string when the line was accepted.
  std::string line(std::string_view text, bool next_is_terminal);
  // Handles the three echoes alike: stores the count in `slot` and moves to `next`, leaving both
  // untouched on an error.
  std::string count_echo(std::string_view text, std::string_view prefix, std::optional<std::int32_t>& slot, State next);
  std::string pooled_row(std::string_view text);
  std::string stability_row(std::string_view text);
  std::string run_row(std::string_view text);
  std::string significance_row(std::string_view text);
  std::string expected(std::string_view what, std::string_view text) const {
    return "expected " + std::string(what) + ", found " + quote(text);
  }

  // Filled as records are accepted and moved out at the end of run, so one Parser serves one
  // transcript.
  Transcript t_;
  State state_ = State::Prompt1;
};

ParseResult Parser::run(const LineSource& next_line) {
  // One line of lookahead: a blank record opens the terminal-error report
  // only when a " *** " record follows it, and a last line without its LF may
  // be a record cut short. Nothing else is kept, so a transcript of any
  // number of runs reads in constant memory.
  std::string current, following;
  bool current_terminated = true, following_terminated = true;
  std::string source_error;
  // Returns false at the end of input and on a failure alike. The two are told apart by
  // source_error, which a failing source therefore has to fill in.
  const auto read = [&](std::string& into, bool& terminated) {
    switch (next_line(into, terminated, source_error)) {
      case LineStatus::Line:
        // Lets transcripts with CR LF line ends match the same records.
        if (!into.empty() && into.back() == '\r') into.pop_back();
        return true;
      case LineStatus::End:
        return false;
      case LineStatus::Failed:
        break;
    }
    return false;
  };
  bool have_current = read(current, current_terminated);
  if (!source_error.empty()) return {std::nullopt, "line 1: " + source_error};
  if (!have_current) return {std::nullopt, "the file is empty"};
  for (std::size_t number = 1; have_current; ++number) {
    // Read before the current line is judged, since both the terminal-error test and the rule for
    // a cut last line depend on whether something follows. A read failure here belongs to the next
    // line, hence number + 1 in the message.
    const bool have_following = read(following, following_terminated);
    if (!source_error.empty()) return {std::nullopt, "line " + std::to_string(number + 1) + ": " + source_error};
    const bool next_is_terminal = have_following && following.starts_with(TERMINAL_PREFIX);
    std::string error = line(current, next_is_terminal);
    if (!error.empty()) {
      // A file cut in the middle of its last record: keep what came before.
      if (!have_following && !current_terminated && number > 1) {
        // Three things must hold: no line follows, the line has no LF, and it is not the first. A
        // broken first line is reported as an error, since nothing before it shows that this is a
        // transcript. A last line without LF that still fits the grammar is kept as an ordinary
        // record.
        t_.dropped_partial_last_line = true;
        break;
      }
      return {std::nullopt, "line " + std::to_string(number) + ": " + error};
    }
    // Swapping hands the lookahead line on without copying it; the old buffer is filled again by
    // the next read.
    std::swap(current, following);
    current_terminated = following_terminated;
    have_current = have_following;
  }
  return {std::move(t_), {}};
}

std::string Parser::line(std::string_view text, bool next_is_terminal) {
  // The library's terminal-error report may end the transcript anywhere after
  // the dialogue: an empty record, then records that begin with " *** ".
  if (state_ >= State::PooledHeader && state_ != State::TerminalError) {
    // Tested ahead of the switch, so a blank record followed by a " *** " record opens the report
    // and is not taken as the end of a table or of the runs. The blank itself is not stored.
    if (is_blank_record(text) && next_is_terminal) {
      state_ = State::TerminalError;
      return {};
    }
    // A report whose blank record is absent is accepted too; this line then goes on to the
    // TerminalError case and is stored.
    if (text.starts_with(TERMINAL_PREFIX)) state_ = State::TerminalError;
  }
  switch (state_) {
    case State::Prompt1:
      if (text != PROMPT_STUDIES) return expected("the first prompt of permut " + quote(PROMPT_STUDIES), text);
      state_ = State::Echo1;
      return {};
    case State::Echo1:
      return count_echo(text, ECHO_STUDIES, t_.studies, State::Prompt2);
    case State::Prompt2:
      if (text != PROMPT_STEPS) return expected(quote(PROMPT_STEPS), text);
      state_ = State::Echo2;
      return {};
    case State::Echo2:
      return count_echo(text, ECHO_STEPS, t_.steps, State::Prompt3);
    case State::Prompt3:
      if (text != PROMPT_RUNS) return expected(quote(PROMPT_RUNS), text);
      state_ = State::Echo3;
      return {};
    case State::Echo3:
      return count_echo(text, ECHO_RUNS, t_.runs, State::PooledHeader);
    case State::PooledHeader:
      if (text != POOLED_HEADER) return expected("the pooled table header " + quote(POOLED_HEADER), text);
      // The counts can be dereferenced from here on, because this state is reached only through
      // the three echoes that set them.
      if (*t_.studies > MAXDIM || *t_.steps > MAXDIM)
        return "a pooled table after counts above 100, which permut never prints";
      t_.pooled_header = true;
      state_ = State::PooledRows;
      return {};
    case State::PooledRows:
      // A blank record closes the table, and the number of rows must then equal the echoed steps.
      // A step count of 0 or below calls for no rows, so the blank may follow the header at once.
      if (is_blank_record(text)) {
        if (static_cast<std::int32_t>(t_.pooled.size()) != std::max(*t_.steps, 0))
          return "the pooled table ends after " + std::to_string(t_.pooled.size()) + " rows, but there are " +
                 std::to_string(*t_.steps) + " steps";
        t_.pooled_complete = true;
        state_ = State::StabilityHeader;
        return {};
      }
      return pooled_row(text);
    case State::StabilityHeader:
      if (text != STABILITY_HEADER) return expected("the stability table header " + quote(STABILITY_HEADER), text);
      // Change ratios lie between neighbouring steps, so there are none with fewer than two.
      if (*t_.steps < 2) return "a stability table with fewer than 2 steps, which permut never prints";
      t_.stability_header = true;
      state_ = State::StabilityRows;
      return {};
    case State::StabilityRows:
      // One row fewer than there are steps: 5 steps need 4 rows before the blank.
      if (is_blank_record(text)) {
        if (static_cast<std::int32_t>(t_.stability.size()) != *t_.steps - 1)
          return "the stability table ends after " + std::to_string(t_.stability.size()) + " rows, but there are " +
                 std::to_string(*t_.steps - 1) + " change ratios";
        t_.stability_complete = true;
        state_ = State::Runs;
        return {};
      }
      return stability_row(text);
    case State::Runs:
      // With 1000 runs asked for, a blank after run 999 is an error. With a count of 0 or below
      // there are no run records, and the blank comes straight after the stability table.
      if (is_blank_record(text)) {
        if (*t_.runs > 0 && t_.runs_done != *t_.runs)
          return "the runs end after run " + std::to_string(t_.runs_done) + " of " + std::to_string(*t_.runs);
        t_.report_started = true;
        state_ = State::Report;
        return {};
      }
      return run_row(text);
    // The report has no closing record; it lasts until the input ends or a terminal error begins,
    // and it may have no rows.
    case State::Report:
      return significance_row(text);
    case State::TerminalError:
      // Nothing but further " *** " records may follow, so a transcript cannot return to its
      // tables after a terminal error.
      if (!text.starts_with(TERMINAL_PREFIX)) return expected("a terminal-error record \" *** ...\"", text);
      if (t_.terminal_error.size() >= MOST_TERMINAL_RECORDS)
        return "more terminal-error records than permut ever writes";
      t_.terminal_error.emplace_back(text.substr(TERMINAL_PREFIX.size()));
      return {};
  }
  // Each state returns from its own case above; this line gives the function a value on the path
  // after the switch.
  return "unreachable";
}

std::string Parser::count_echo(std::string_view text, std::string_view prefix, std::optional<std::int32_t>& slot,
                               State next) {
  // The length is tested first: it must be exactly the prefix and one integer field, so extra
  // characters after the count are refused and substr stays inside the line.
  const auto value = text.size() == prefix.size() + INT_W && text.starts_with(prefix)
                         ? parse_integer_field(text.substr(prefix.size()))
                         : std::nullopt;
  if (!value) return expected("the echo " + quote(std::string(prefix) + "<count>"), text);
  slot = *value;
  state_ = next;
  return {};
}

std::string Parser::pooled_row(std::string_view text) {
  // The row has no separator; the two fields are told apart by width alone. A failed step leaves
  // `value` empty as well, so the one test below covers both.
  const auto step = text.size() == INT_W + REAL_W ? parse_integer_field(text.substr(0, INT_W)) : std::nullopt;
  const auto value = step ? parse_real_field(text.substr(INT_W)) : std::nullopt;
  if (!value) return expected("a pooled table row (step and pooled odds ratio)", text);
  // Steps must arrive as 1, 2, 3, ... without gaps: after three rows only step 4 is accepted, and
  // only if the dialogue announced that many.
  const auto want = static_cast<std::int32_t>(t_.pooled.size()) + 1;
  if (*step != want || want > *t_.steps)
    return "pooled table row for step " + std::to_string(*step) + " where step " + std::to_string(want) +
           (want > *t_.steps ? " would exceed the " + std::to_string(*t_.steps) + " steps" : " belongs");
  t_.pooled.push_back({*step, *value});
  return {};
}

std::string Parser::stability_row(std::string_view text) {
  // The three stay empty when the line has the wrong length, so that case and an unreadable field
  // give the same error.
  std::optional<float> v[3];
  if (text.size() == 3 * REAL_W)
    for (std::size_t k = 0; k < 3; ++k) v[k] = parse_real_field(text.substr(k * REAL_W, REAL_W));
  if (!v[0] || !v[1] || !v[2]) return expected("a stability table row (three reals)", text);
  // Checked before the row is added. The rows carry no step number, so the position counts: the
  // row at index i belongs to step i + 1.
  if (static_cast<std::int32_t>(t_.stability.size()) + 1 > *t_.steps - 1)
    return "more stability rows than the " + std::to_string(*t_.steps - 1) + " change ratios";
  t_.stability.push_back({*v[0], *v[1], *v[2]});
  return {};
}

std::string Parser::run_row(std::string_view text) {
  const auto r = text.size() == RUN_PREFIX.size() + INT_W && text.starts_with(RUN_PREFIX)
                     ? parse_integer_field(text.substr(RUN_PREFIX.size()))
                     : std::nullopt;
  if (!r) return expected("a run record \" run=<number>\" or the blank record before the report", text);
  // Runs must count up by one and stay within the number asked for. Only the latest number is
  // kept, not the records themselves.
  if (*r != t_.runs_done + 1 || *r > *t_.runs)
    return "run " + std::to_string(*r) + " where run " + std::to_string(t_.runs_done + 1) + " of " +
           std::to_string(*t_.runs) + " belongs";
  t_.runs_done = *r;
  return {};
}

std::string Parser::significance_row(std::string_view text) {
  // Step, Zobs, one separating blank, "sig", p-value. The blank before "sig"
  // is optional so that a writer that leaves it out still reads.
  std::optional<std::int32_t> step;
  std::optional<float> zobs, p;
  // The step and Zobs have fixed places at the start of the line and the p-value at its end; what
  // is left between them must be the label.
  const std::size_t head = INT_W + REAL_W;
  // Guards the subtraction below, which would wrap around on a shorter line.
  if (text.size() >= head + SIG_TEXT.size() + REAL_W) {
    const std::string_view middle = text.substr(head, text.size() - head - REAL_W);
    if (middle == SIG_TEXT || middle == " sig") {
      step = parse_integer_field(text.substr(0, INT_W));
      zobs = parse_real_field(text.substr(INT_W, REAL_W));
      // Cut from the end of the line, so it is found whether or not the optional blank is there.
      p = parse_real_field(text.substr(text.size() - REAL_W));
    }
  }
  if (!step || !zobs || !p) return expected("a significance row (step, Zobs, \"sig\", p-value)", text);
  // Steps must rise but may skip numbers, since the report lists only the steps it flags: 2, 5, 6
  // is in order, 2, 2 is not. With no row yet, 0 lets step 1 through.
  const int last = t_.significance.empty() ? 0 : t_.significance.back().step;
  const auto ratios = static_cast<std::int32_t>(t_.stability.size());
  // This check also keeps the index *step - 1 below inside the stability table.
  if (*step <= last || *step > ratios)
    return "significance row for step " + std::to_string(*step) + " out of order or beyond the " +
           std::to_string(ratios) + " steps with a statistic";
  // The same statistic is printed in both tables, so a difference means that the records do not
  // belong together.
  if (!same_value(*zobs, t_.stability[*step - 1].zobs))
    return "significance row for step " + std::to_string(*step) + " with a Zobs that differs from the stability table";
  // Written as a negated range so that a NaN p-value fails too: its comparisons are false, and the
  // negation turns that into an error. A report row also needs at least one run behind it.
  if (*t_.runs <= 0 || !(*p >= SIGNIFICANCE_LEVEL && *p <= 1.0f))
    return "significance row for step " + std::to_string(*step) + " with a p-value permut cannot print";
  t_.significance.push_back({*step, *zobs, *p});
  return {};
}

}  // namespace

std::optional<std::int32_t> parse_integer_field(std::string_view field) {
  // The first column must be blank. A number that fills the field completely could not be told
  // apart from the text before it, so it is refused.
  if (field.size() != INT_W || field.front() != ' ') return std::nullopt;
  const auto token = single_token(field);
  // Integers are right-aligned, so a blank at the end of the field means that the columns have
  // shifted.
  if (!token || field.find_last_not_of(' ') != field.size() - 1) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(token->data(), token->data() + token->size(), value);
  // The whole token must be consumed, so "12x" is refused, and so is a number too large for 32
  // bits, which from_chars reports as out of range.
  if (ec != std::errc{} || end != token->data() + token->size()) return std::nullopt;
  return value;
}

std::optional<float> parse_real_field(std::string_view field) {
  if (field.size() != REAL_W || field.front() != ' ') return std::nullopt;
  const auto token = single_token(field);
  // Unlike an integer field, a real may have trailing blanks; one token with no blank inside it is
  // enough.
  if (!token) return std::nullopt;
  // These three spellings are matched exactly, capitals included, before the character check
  // below, which would refuse them.
  if (*token == "Infinity") return std::numeric_limits<float>::infinity();
  if (*token == "-Infinity") return -std::numeric_limits<float>::infinity();
  if (*token == "NaN") return std::numeric_limits<float>::quiet_NaN();
  // Only the characters of the fixed and exponent forms; from_chars alone
  // would also take "inf", "nan" and the like.
  if (token->find_first_not_of("0123456789.E+-") != std::string_view::npos) return std::nullopt;
  // A real without a decimal point is no real of this layout: "12" is refused, "12." and "1.2E+03"
  // pass.
  if (token->find('.') == std::string_view::npos) return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(token->data(), token->data() + token->size(), value);
  // Catches tokens made of permitted characters in a wrong order, such as "1.2.3" or "1.5-", and
  // values beyond the range of float.
  if (ec != std::errc{} || end != token->data() + token->size()) return std::nullopt;
  return value;
}

ParseResult parse_transcript(const LineSource& next_line) { return Parser{}.run(next_line); }

// Serves lines from memory through the same interface as a stream, so both forms share one parser.
// `at` lives in this frame, which outlasts the call that uses it.
ParseResult parse_transcript(std::string_view bytes) {
  std::size_t at = 0;
  return parse_transcript([&](std::string& line, bool& terminated, std::string&) {
    // Bytes that end in LF give no extra empty line: "a\n" is one line, and empty input reaches
    // the parser as an empty file.
    if (at >= bytes.size()) return LineStatus::End;
    const std::size_t nl = bytes.find('\n', at);
    // False just for a last line without LF, which lets the parser forgive a record cut short
    // there.
    terminated = nl != std::string_view::npos;
    const std::size_t end = terminated ? nl : bytes.size();
    line.assign(bytes.substr(at, end - at));
    at = terminated ? nl + 1 : bytes.size();
    return LineStatus::Line;
  });
}

// Walks through the transcript in printing order and returns at the first part that is absent or
// cut off, naming the later parts in the same note. The notes on a dropped last line and on a
// terminal error stand apart from this and may come before it. A transcript with its report and at
// least one run asked for gives no further note.
std::vector<std::string> missing_parts(const Transcript& t) {
  std::vector<std::string> notes;
  if (t.dropped_partial_last_line) notes.push_back("the last line is an incomplete record and was ignored");
  if (!t.terminal_error.empty()) {
    std::string text;
    for (const auto& r : t.terminal_error) {
      const std::size_t first = r.find_first_not_of(' ');
      // Records of blanks alone add nothing; the others are joined with one blank, their own
      // indentation removed.
      if (first == std::string::npos) continue;
      if (!text.empty()) text += ' ';
      text.append(r, first);
    }
    notes.push_back("the program stopped with a terminal error of the permutation library:" +
                    (text.empty() ? std::string() : " " + text));
  }
  // This return has to come first: the tests below dereference the step and run counts, which an
  // unfinished dialogue may not have set.
  if (!t.dialogue_complete()) {
    notes.push_back(
        "the transcript ends in the opening dialogue: the pooled table, the stability table and the "
        "significance report are missing");
    return notes;
  }
  if (!t.pooled_header) {
    notes.push_back(
        "the pooled table, the stability table and the significance report are missing "
        "(the transcript ends after the dialogue)");
    return notes;
  }
  // Cut inside the table: with 7 rows read and 10 steps announced, the note says that it stops
  // after 7 of 10 steps.
  if (!t.pooled_complete) {
    notes.push_back("the pooled table stops after " + std::to_string(t.pooled.size()) + " of " +
                    std::to_string(*t.steps) + " steps; the stability table and the significance report are missing");
    return notes;
  }
  if (!t.stability_header) {
    notes.push_back(
        "the stability table and the significance report are missing (the transcript ends after the "
        "pooled table)");
    return notes;
  }
  if (!t.stability_complete) {
    notes.push_back("the stability table stops after " + std::to_string(t.stability.size()) + " of " +
                    std::to_string(*t.steps - 1) + " rows; the significance report is missing");
    return notes;
  }
  // Without runs there is no last run to name, so the note refers to the stability table as the
  // last part present.
  if (!t.report_started) {
    if (*t.runs > 0)
      notes.push_back("the transcript stops after run " + std::to_string(t.runs_done) + " of " +
                      std::to_string(*t.runs) + "; the significance report is missing");
    else
      notes.push_back("the significance report is missing (the transcript ends after the stability table)");
    return notes;
  }
  // The report is there but empty by request, which is worth a note because the chart then has no
  // p-values to show.
  if (*t.runs <= 0)
    notes.push_back("the significance report has no rows: the program was asked for " + std::to_string(*t.runs) +
                    " runs, so there are no p-values");
  return notes;
}

}  // namespace permut::plot
