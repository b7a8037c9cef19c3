// Reading a saved console transcript of permut.
//
// A transcript is the bytes permut writes to standard output: the six dialogue
// records, the pooled table, the stability table, one "run=" record per
// permutation run and the significance report, every record ending in CR LF.
// It may stop early (the program stopped with a failure report, which goes to
// standard error and so is not part of it) and it may end with the
// permutation library's terminal-error records. The parser checks the fixed
// layout record by record and rejects anything else, so that a picture is
// never drawn from a file that only looks like numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace permut::plot {

// --- Fields ------------------------------------------------------------------
// A 12-column integer field: blanks, then an optional '-' and digits.
// Example: "          12" -> 12; "  1 2" and "" -> nullopt.
std::optional<std::int32_t> parse_integer_field(std::string_view field);
// A 15-column real field in fixed, exponent or non-finite form.
// Examples: "   1.500000    " -> 1.5, "  5.0000001E-02" -> 0.05f,
// " Infinity      " -> +inf, " NaN           " -> NaN; "  1.5x" -> nullopt.
std::optional<float> parse_real_field(std::string_view field);

// --- The transcript ------------------------------------------------------------
struct PooledRow {
  int step;
  float pooled;  // pooled odds ratio at the step
};

struct StabilityRow {
  float change_ratio;
  float relative_weight;
  float zobs;  // stability statistic of the step with the row's number
};

struct SignificanceRow {
  int step;
  float zobs;
  float p_value;  // at least 0.05: only such steps are printed
};

struct Transcript {
  // The three counts, once their echo records have been read.
  std::optional<std::int32_t> studies, steps, runs;

  bool pooled_header = false;
  std::vector<PooledRow> pooled;  // steps 1, 2, ... in order
  bool pooled_complete = false;   // the blank record after the table was read

  bool stability_header = false;
  std::vector<StabilityRow> stability;  // row j belongs to step j
  bool stability_complete = false;

  std::int32_t runs_done = 0;  // "run=" records read, numbered 1..runs_done

  bool report_started = false;  // the blank record before the significance rows
  std::vector<SignificanceRow> significance;

  // The library's terminal-error records, without their leading " *** ".
  std::vector<std::string> terminal_error;

  // An unterminated last line that was not a complete record and was ignored.
  bool dropped_partial_last_line = false;

  bool dialogue_complete() const { return runs.has_value(); }
  // After the blank record that follows the runs nothing can fail, so the
  // significance report is then complete.
  bool complete() const { return report_started && terminal_error.empty(); }
};

// The result of reading a file: a transcript, or why the file is not one.
struct ParseResult {
  std::optional<Transcript> transcript;
  std::string error;  // "line 7: ...", set when transcript is empty
};

// Reads a whole transcript. Lines end in CR LF; a bare LF is accepted too, so
// that a transcript whose line ends were converted on the way still reads.
ParseResult parse_transcript(std::string_view bytes);

// The same, from lines handed over one at a time, so that a transcript of any
// length reads in constant memory. The source fills `line` (without its LF;
// a CR before it is dropped here) and `terminated` (whether an LF ended it),
// and returns Line, End, or Failed with `error` set ("a line longer than 4096
// bytes"), which ends the parse with "line N: " + error.
enum class LineStatus { Line, End, Failed };
using LineSource = std::function<LineStatus(std::string& line, bool& terminated, std::string& error)>;
ParseResult parse_transcript(const LineSource& next_line);

// Transcript records are at most a few hundred bytes; a longer line is no
// transcript of permut.
inline constexpr std::size_t LONGEST_TRANSCRIPT_LINE = 4096;

// Plain-words notes on what the transcript lacks, one per missing or cut-short
// table, for standard error. Empty for a complete transcript.
std::vector<std::string> missing_parts(const Transcript& t);

}  // namespace permut::plot
