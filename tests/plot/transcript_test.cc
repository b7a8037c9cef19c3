// Reading transcripts: fields in both real forms, real transcripts of the
// built program (complete, 0 runs, stopped early, cut short), and files that
// are not transcripts.
#include "plot/transcript.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "support/run_program.h"
#include "textio/list_writer.h"

namespace permut::plot {
namespace {

using permut::testing::crlf;
using permut::testing::RunResult;
using permut::testing::TempDir;

// The transcript of the bcg example for `answers`, run once per answer set.
const std::string& bcg_transcript(const std::string& answers) {
  // Entries live until the process ends, so tests that pass the same answers share one run of the
  // program. A std::map never moves its nodes, so a reference returned for one key stays valid
  // when later calls add others.
  static std::map<std::string, std::string> cache;
  auto it = cache.find(answers);
  if (it == cache.end()) {
    TempDir dir;
    dir.copy_data_set(permut::testing::source_dir() + "/examples/bcg");
    const RunResult r = run_permut(dir, {.input = answers});
    it = cache.emplace(answers, r.out).first;
  }
  return it->second;
}

// Text after the last CRLF is left out, so the result holds whole records only: "a\r\nb\r\nc"
// gives "a" and "b". Empty input gives an empty list.
std::vector<std::string> records_of(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::size_t end; (end = bytes.find("\r\n", pos)) != std::string::npos; pos = end + 2)
    out.push_back(bytes.substr(pos, end - pos));
  return out;
}

// A failed parse is recorded with its error but does not end the test; the empty Transcript
// returned in that case keeps the caller from dereferencing an empty optional.
Transcript parse_ok(const std::string& bytes) {
  ParseResult r = parse_transcript(bytes);
  EXPECT_TRUE(r.transcript) << r.error;
  return r.transcript ? *r.transcript : Transcript{};
}

std::string joined(const std::vector<std::string>& notes) {
  std::string s;
  for (const auto& n : notes) s += n + "\n";
  return s;
}

// --- Fields ------------------------------------------------------------------

TEST(RealField, ReadsFixedExponentAndNonFiniteForms) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* field;
    float value;
  } cases[] = {
      {"   1.500000    ", 1.5f},  {"  0.5000000    ", 0.5f},   {"   9999999.    ", 9999999.0f},
      {"  -1.500000    ", -1.5f}, {"  5.0000001E-02", 0.05f},  {" -5.0000001E-02", -0.05f},
      {"  0.0000000E+00", 0.0f},  {"  1.0000000E+07", 1.0e7f}, {"  3.9113829E-01", 0.39113829f},
      {" Infinity      ", inf},   {" -Infinity     ", -inf},
  };
  for (const auto& c : cases) {
    const auto v = parse_real_field(c.field);
    ASSERT_TRUE(v) << '[' << c.field << ']';
    // Equality is exact because reading rounds to the nearest float: 5.0000001E-02 lies about
    // 2.5e-10 from 0.05f, while neighbouring floats there are about 3.7e-9 apart.
    EXPECT_EQ(*v, c.value) << '[' << c.field << ']';
  }
  // NaN compares unequal to itself, so it cannot go through the EXPECT_EQ in the loop above.
  const auto nan = parse_real_field(" NaN           ");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(RealField, ReadsBackWhatTheProgramsWriterWrites) {
  // Whatever form the writer chooses, its 7 or 8 digits come back to within
  // the rounding of the last printed digit.
  for (float x : {1.5f, 0.1f, 0.099999994f, 2.0f / 3.0f, 12345678.0f, 1.0e-10f, -0.0f, 0.47359991f, 9999999.0f,
                  -123.456f, 3.0e38f}) {
    const std::string field = format_real(x);
    const auto v = parse_real_field(field);
    ASSERT_TRUE(v) << '[' << field << ']';
    // The tolerance is relative: 7.5e-7 for 1.5 and about 6.2 for 12345678. For -0.0 it is 0, so
    // the value read must be a zero, of either sign.
    EXPECT_NEAR(*v, x, std::fabs(double{x}) * 5e-7) << '[' << field << ']';
  }
}

TEST(RealField, RejectsWhatTheWriterNeverWrites) {
  // A field is 15 characters wide; the first three here are 0, 14 and 16, the others fail on their
  // content. The standard strtof takes inf, nan, 15 and 0x1.8p+0 as numbers, so a successful
  // conversion alone is not enough to accept a field.
  for (const char* field : {"", "   1.500000   ", "   1.500000     ", "1.500000       ", "   1.5x0000    ",
                            "  1.5 00000    ", "               ", " inf           ", " nan           ",
                            "            15 ", "  0x1.8p+0     ", " Infinityx     ", "  1.0000000E+0x"}) {
    EXPECT_FALSE(parse_real_field(field)) << '[' << field << ']';
  }
}

TEST(IntegerField, ReadsRightJustifiedIntegersOnly) {
  EXPECT_EQ(parse_integer_field("          12"), 12);
  EXPECT_EQ(parse_integer_field("           0"), 0);
  EXPECT_EQ(parse_integer_field(" -2147483648"), -2147483648);
  EXPECT_EQ(parse_integer_field(format_integer(-3)), -3);
  // Apart from the empty one, these fields have the right width of 12. 9999999999 is well formed
  // but exceeds a 32-bit integer, so it must be refused rather than wrapped.
  for (const char* field : {"", "12          ", "        1 2 ", "         1.0", "  9999999999", "         +12",
                            "           -", "            "})
    EXPECT_FALSE(parse_integer_field(field)) << '[' << field << ']';
}

// --- Real transcripts ----------------------------------------------------------

TEST(RealTranscript, BcgWithThousandRunsReadsCompletely) {
  const std::string& bytes = bcg_transcript("13\n12\n1000\n");
  const Transcript t = parse_ok(bytes);
  EXPECT_EQ(t.studies, 13);
  EXPECT_EQ(t.steps, 12);
  EXPECT_EQ(t.runs, 1000);
  ASSERT_EQ(t.pooled.size(), 12u);
  for (int j = 0; j < 12; ++j) EXPECT_EQ(t.pooled[j].step, j + 1);
  // The first and last pooled odds ratios of the example.
  EXPECT_NEAR(t.pooled.front().pooled, 0.391138, 1e-5);
  EXPECT_NEAR(t.pooled.back().pooled, 0.473600, 1e-5);
  // A stability row describes the change from one step to the next, so 12 steps give 11 rows.
  ASSERT_EQ(t.stability.size(), 11u);
  EXPECT_EQ(t.stability.back().relative_weight, 1.0f);
  EXPECT_EQ(t.runs_done, 1000);
  EXPECT_TRUE(t.complete());
  // Steps must strictly increase. Starting from 0 also requires the first to be at least 1, which
  // the index r.step - 1 below depends on.
  int last = 0;
  for (const auto& r : t.significance) {
    EXPECT_GT(r.step, last);
    // Steps count from 1 and the vector from 0. Both tables print the same Zobs, so the values are
    // compared exactly.
    EXPECT_EQ(r.zobs, t.stability[r.step - 1].zobs);
    EXPECT_GE(r.p_value, 0.05f);
    EXPECT_LE(r.p_value, 1.0f);
    last = r.step;
  }
  EXPECT_EQ(missing_parts(t), std::vector<std::string>{});
}

// A transcript with 0 runs done of 0 asked for counts as complete, yet missing_parts still gives a
// note, so an empty note list and complete() are not the same test.
TEST(RealTranscript, ZeroRunsHasNoSignificanceRowsAndSaysWhy) {
  const Transcript t = parse_ok(bcg_transcript("13\n12\n0\n"));
  EXPECT_EQ(t.stability.size(), 11u);
  EXPECT_EQ(t.runs_done, 0);
  EXPECT_TRUE(t.complete());
  EXPECT_TRUE(t.significance.empty());
  EXPECT_NE(joined(missing_parts(t)).find("asked for 0 runs"), std::string::npos);
}

TEST(RealTranscript, StoppedAfterThePooledTable) {
  // One step: the program stops with the array-bounds report (on standard
  // error) right after the pooled table.
  const Transcript t = parse_ok(bcg_transcript("13\n1\n5\n"));
  EXPECT_EQ(t.pooled.size(), 1u);
  EXPECT_TRUE(t.pooled_complete);
  EXPECT_FALSE(t.stability_header);
  EXPECT_NE(joined(missing_parts(t)).find("the stability table and the significance report are missing"),
            std::string::npos);
}

TEST(RealTranscript, CutShortAnywhereReadsWhatIsThereAndNamesWhatIsMissing) {
  const std::string& bytes = bcg_transcript("13\n12\n20\n");
  const std::vector<std::string> records = records_of(bytes);
  // The 54 records are 6 of dialogue, a header with 12 pooled rows and a blank, a header with 11
  // stability rows and a blank, 20 runs, and the blank that opens the report. The check is fatal
  // because the loop below indexes records directly.
  ASSERT_GE(records.size(), 54u);  // dialogue, two tables, 20 runs, report
  // The counts follow from that layout: 10 records are the 6 of dialogue, the pooled header and 3
  // rows; 25 end 4 rows into the stability table; 40 are the 33 before the runs and 7 runs.
  const struct {
    std::size_t keep;  // records kept
    std::size_t pooled, stability;
    int runs_done;
    const char* note;
  } cases[] = {
      {3, 0, 0, 0, "ends in the opening dialogue"},
      {6, 0, 0, 0, "the pooled table, the stability table and the significance report are missing"},
      {10, 3, 0, 0, "the pooled table stops after 3 of 12 steps"},
      {20, 12, 0, 0, "the stability table and the significance report are missing"},
      {25, 12, 4, 0, "the stability table stops after 4 of 11 rows"},
      {33, 12, 11, 0, "stops after run 0 of 20"},
      {40, 12, 11, 7, "stops after run 7 of 20"},
  };
  for (const auto& c : cases) {
    std::string cut;
    for (std::size_t i = 0; i < c.keep; ++i) cut += records[i] + "\r\n";
    const Transcript t = parse_ok(cut);
    EXPECT_EQ(t.pooled.size(), c.pooled) << c.keep;
    EXPECT_EQ(t.stability.size(), c.stability) << c.keep;
    EXPECT_EQ(t.runs_done, c.runs_done) << c.keep;
    EXPECT_FALSE(t.complete());
    EXPECT_NE(joined(missing_parts(t)).find(c.note), std::string::npos) << c.keep << ": " << joined(missing_parts(t));
  }
  // Cut inside a record, as a full disk or `head -c` leaves it: the broken
  // last record is dropped and said so.
  const std::string mid = bytes.substr(0, bytes.find(" run=           3") + 8);
  // The cut keeps " run=" and three blanks of the third run's record, so its number is not there
  // and runs 1 and 2 are the last whole ones.
  const Transcript t = parse_ok(mid);
  EXPECT_EQ(t.runs_done, 2);
  EXPECT_TRUE(t.dropped_partial_last_line);
  EXPECT_NE(joined(missing_parts(t)).find("incomplete record"), std::string::npos);
}

TEST(RealTranscript, LineEndsConvertedToLfStillRead) {
  std::string lf = bcg_transcript("13\n12\n20\n");
  // lf is a copy, since the cached text also serves the cut-short test. Each pass removes one CR
  // and leaves its LF.
  for (std::size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
  const Transcript t = parse_ok(lf);
  EXPECT_TRUE(t.complete());
  EXPECT_EQ(t.runs_done, 20);
}

// --- Synthetic transcripts for the records real runs rarely show --------------

// Dialogue and tables for 3 steps, written with the program's own fields.
std::vector<std::string> three_step_head(int runs) {
  // Records 0 to 5 are the dialogue, 6 to 10 the pooled table with its header and closing blank,
  // 11 to 14 the stability table likewise. NotATranscript replaces records by these indices, so
  // adding or removing one here shifts its cases.
  return {" How many studies?",
          " Number of studies=" + format_integer(4),
          " How many information steps are involved?",
          " Number of steps=" + format_integer(3),
          " How many runs?",
          " Number of runs=" + format_integer(runs),
          "          year pooled(y)",
          format_integer(1) + format_real(0.5f),
          format_integer(2) + format_real(0.6f),
          format_integer(3) + format_real(0.7f),
          "  ",
          " changeOR(y)      relW(y)            Zobs(y)",
          format_real(1.2f) + format_real(0.4f) + format_real(0.25f),
          format_real(1.1666666f) + format_real(1.0f) + format_real(0.0277f),
          "  "};
}

TEST(SyntheticTranscript, SignificanceRowsWithOrWithoutTheBlankBeforeSig) {
  for (const char* sig : {" sig", "sig"}) {
    auto r = three_step_head(2);
    // The row repeats the Zobs 0.0277 of the second stability row, because the parser rejects a
    // row whose Zobs differs from that of its step.
    r.insert(r.end(), {" run=" + format_integer(1), " run=" + format_integer(2), "  ",
                       format_integer(2) + format_real(0.0277f) + sig + format_real(0.5f)});
    const Transcript t = parse_ok(crlf(r));
    ASSERT_EQ(t.significance.size(), 1u) << sig;
    EXPECT_EQ(t.significance[0].step, 2);
    EXPECT_EQ(t.significance[0].p_value, 0.5f);
  }
}

TEST(SyntheticTranscript, TerminalErrorOfThePermutationLibraryEndsTheTranscript) {
  auto r = three_step_head(5);
  // The message covers two records and comes after 1 of 5 runs. The blank record before it must
  // not be taken for the blank that opens the report.
  r.insert(r.end(),
           {" run=" + format_integer(1), " ",
            " *** TERMINAL ERROR 1 from RNPER.  K = 0.  K must be greater than or equal to", " ***          1."});
  const Transcript t = parse_ok(crlf(r));
  EXPECT_EQ(t.runs_done, 1);
  EXPECT_FALSE(t.report_started);
  ASSERT_EQ(t.terminal_error.size(), 2u);
  const std::string notes = joined(missing_parts(t));
  // The note joins the two records into one sentence: the leading asterisks go, a single blank
  // links the parts, and the double blanks within the first stay.
  EXPECT_NE(notes.find("terminal error of the permutation library: TERMINAL ERROR 1 from RNPER.  K = 0.  K must "
                       "be greater than or equal to 1."),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("stops after run 1 of 5"), std::string::npos) << notes;
}

TEST(NotATranscript, RejectedWithTheLineAndWhatWasWrong) {
  const auto head = three_step_head(2);
  const auto with = [&](std::size_t at, const std::string& replacement) {
    auto r = head;
    r.insert(r.end(), {" run=" + format_integer(1), " run=" + format_integer(2), "  ",
                       format_integer(1) + format_real(0.25f) + " sig" + format_real(0.5f)});
    if (at < r.size())
      r[at] = replacement;
    else
      r.push_back(replacement);
    return crlf(r);
  };
  // The bytes are a std::string because the PNG case contains NUL characters; its explicit length
  // of 16 keeps the text from ending at the first one.
  const struct {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"", "the file is empty"},
      {"# Overview\n\nThe system is a console program\n", "line 1: expected the first prompt"},
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "line 1: expected the first prompt"},
      {with(1, " Number of studies=4"), "line 2: expected the echo"},
      {with(8, format_integer(3) + format_real(0.6f)), "line 9: pooled table row for step 3 where step 2"},
      {with(9, format_integer(3) + "   0.7x00000    "), "line 10: expected a pooled table row"},
      {with(10, format_integer(4) + format_real(0.8f)), "line 11: pooled table row for step 4"},
      {with(13, "  "), "line 14: the stability table ends after 1 rows"},
      {with(16, " run=" + format_integer(3)), "line 17: run 3 where run 2 of 2 belongs"},
      {with(17, " run=" + format_integer(3)), "line 18: run 3 where run 3 of 2 belongs"},
      {with(17, format_integer(1) + format_real(0.25f) + " sig" + format_real(0.5f)), "line 18: expected a run record"},
      {with(17, "permut: severe (24): end-of-file during read, unit 10"), "line 18: expected a run record"},
      {with(18, format_integer(1) + format_real(0.3f) + " sig" + format_real(0.5f)),
       "line 19: significance row for step 1 with a Zobs that differs"},
      {with(18, format_integer(1) + format_real(0.25f) + " sig" + format_real(0.04f)),
       "line 19: significance row for step 1 with a p-value"},
      {with(18, format_integer(3) + format_real(0.25f) + " sig" + format_real(0.5f)),
       "line 19: significance row for step 3 out of order"},
      {with(19, format_integer(1) + format_real(0.25f) + " sig" + format_real(0.5f)),
       "line 20: significance row for step 1 out of order"},
      {with(19, "extra text"), "line 20: expected a significance row"},
  };
  for (const auto& c : cases) {
    const ParseResult r = parse_transcript(c.bytes);
    EXPECT_FALSE(r.transcript) << c.error;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << "want: " << c.error << "\ngot:  " << r.error;
  }
}

}  // namespace
}  // namespace permut::plot
