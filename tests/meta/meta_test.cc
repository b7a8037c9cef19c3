// The cumulative random-effects meta-analysis META.
#include "meta/meta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine_core/numeric.h"
#include "support/stop_capture.h"

namespace permut {
namespace {

using testing::CaptureStops;
using testing::Stopped;

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// One study as a test writes it. The doubles are narrowed to float when a Call is built, so an
// expected value that must match bit for bit has to start from the float too.
struct Study {
  double OR, VAR;
  std::int32_t NSUBJ = 1;
};

// The caller's side of a META call.
struct Call {
  RealArray OR, VAR, YEARSTEP, POOLED, POOLEDSE;
  IntArray NSUBJ, CUMSUBJ;
  std::int32_t NSTUDIES = 0, NSTEPS = 0;

  // Positions past the two lists keep the arrays' initial zeros. The lists must fit the arrays,
  // since the loops index them directly; a test of larger counts overwrites NSTUDIES and NSTEPS
  // afterwards.
  Call(const std::vector<Study>& studies, const std::vector<double>& steps) {
    NSTUDIES = static_cast<std::int32_t>(studies.size());
    NSTEPS = static_cast<std::int32_t>(steps.size());
    for (int i = 1; i <= NSTUDIES; ++i) {
      OR(i) = static_cast<float>(studies[i - 1].OR);
      VAR(i) = static_cast<float>(studies[i - 1].VAR);
      NSUBJ(i) = studies[i - 1].NSUBJ;
    }
    for (int j = 1; j <= NSTEPS; ++j) YEARSTEP(j) = static_cast<float>(steps[j - 1]);
  }
  MetaWorkspace own;
  // Points at this Call's own workspace unless a test redirects it to another Call's, to run on
  // what an earlier call left behind. The other Call must then outlive the run, and a copied Call
  // would still point into the original.
  MetaWorkspace* work = &own;
  void run() {
    META({.OR = OR,
          .VAR = VAR,
          .YEARSTEP = YEARSTEP,
          .NSUBJ = NSUBJ,
          .POOLED = POOLED,
          .POOLEDSE = POOLEDSE,
          .CUMSUBJ = CUMSUBJ,
          .NSTUDIES = NSTUDIES,
          .NSTEPS = NSTEPS},
         *work);
  }
};

// The start of the report a math stop is expected to give; callers compare just that much of the
// text.
std::string math_report(int number, const char* text) {
  return "\nrun-time error M" + std::to_string(number) + ": MATH\n- " + text + "\n";
}

// A float OR whose stored LOG is exactly `target`.
float or_with_log(float target) {
  // The exponential lands near the wanted OR, and the loop then walks float by float towards the
  // target. The log rises with its argument, so one direction, chosen once, is enough. At a log
  // near 88 about a hundred neighbouring ORs share one stored log, so a match exists; a tiny
  // target such as 1e-10 has none, because the floats next to 1 already have logs of about -6e-8
  // and 1.2e-7.
  float x = static_cast<float>(std::exp(static_cast<double>(target)));
  // For the target 88.72283935546875 the exponential rounds to infinity as a float. The walk has
  // to start from a finite OR, and the log of FLT_MAX, stored as float, is exactly that target.
  if (x > FLT_MAX) x = FLT_MAX;
  const auto stored_log = [](float v) { return static_cast<float>(std::log(static_cast<double>(v))); };
  const float direction = stored_log(x) < target ? INF : 0.0f;
  for (int k = 0; k < 100000 && stored_log(x) != target; ++k) x = std::nextafter(x, direction);
  EXPECT_EQ(stored_log(x), target) << "no OR found";
  return x;
}

// --- Stops ---------------------------------------------------------------------

TEST(MetaStops, DegenerateDataStopsInTheFirstPassThatMeetsIt) {
  struct Case {
    const char* name;
    std::vector<Study> studies;
    std::vector<double> steps;
    int condition;
    std::string report;  // expected start of the report
  };
  // A step without studies has FEMEAN 0 / 0, a NaN that first meets a checked function in EXP. A
  // weight of infinity instead makes the random-effects sums NaN, and the SQRT for POOLEDSE meets
  // those earlier. Negative weights fail in SQRT too, at the fixed-effect standard error.
  const std::string exp_domain = math_report(6201, "exp: DOMAIN error");
  const std::string sqrt_domain = math_report(6201, "sqrt: DOMAIN error");
  const std::vector<Study> two{{0.5, 0.2}, {0.7, 0.3}};
  // The first five cases each hold a step that is expected to include no study, whether it is
  // zero, negative, too large for 32 bits, infinite or undefined. The OR cases stop although no
  // step needs the study, because the logs are taken for every study up to NSTUDIES.
  const Case cases[] = {
      {"step with no studies", two, {1, 0}, 6201, exp_domain},
      {"negative step", two, {-3, 2}, 6201, exp_domain},
      {"step of 2^31", two, {2147483648.0, 2}, 6201, exp_domain},
      {"infinite step", two, {INF, 2}, 6201, exp_domain},
      {"undefined step", two, {NaN, 2}, 6201, exp_domain},
      {"VAR 0 inside a step", {{0.5, 0.0}, {0.7, 0.3}}, {2}, 6201, sqrt_domain},
      // Pass 11 runs over all steps before pass 12 meets the empty first step.
      {"VAR 0 after an empty step", {{0.5, 0.0}, {0.7, 0.3}}, {0, 2}, 6201, sqrt_domain},
      {"negative weights", {{0.5, -0.2}, {0.7, -0.3}}, {2}, 6201, sqrt_domain},
      {"OR 0 in a study no step includes", {{0.5, 0.2}, {0.0, 0.2}}, {1}, 6202, math_report(6202, "log: SING error")},
      {"negative OR in a study no step includes",
       {{0.5, 0.2}, {-1.0, 0.2}},
       {1},
       6201,
       math_report(6201, "log: DOMAIN error")},
      {"undefined OR", {{NaN, 0.2}}, {1}, 6201, math_report(6201, "log: DOMAIN error")},
      // SUMW 1e-6: the fixed-effect standard error 1000 overflows EXP.
      {"tiny weight", {{0.5, 1.0e6}}, {1}, 6203, math_report(6203, "exp: OVERFLOW error")},
      {"step beyond the capacity", two, {2, 101}, 161, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call(c.studies, c.steps);
    const auto stop = testing::stop_of([&] { call.run(); });
    // Ends the whole test, not just this case, since the lines below read through the stop.
    ASSERT_TRUE(stop) << "no stop";
    EXPECT_EQ(stop->condition, c.condition);
    // Cut to the expected length, so that whatever follows the message in the report does not
    // matter.
    EXPECT_EQ(stop->text.substr(0, c.report.size()), c.report);
  }
}

TEST(MetaStops, CountsBeyondTheCapacity) {
  for (const auto& [studies, steps] : {std::pair{101, 1}, std::pair{1, 101}}) {
    Call call({}, {});
    // An OR and a variance of 1 give log 0 and weight 1, so no math stop can come before the one
    // for the count.
    for (int i = 1; i <= MAXDIM; ++i) {
      call.OR(i) = 1.0f;
      call.VAR(i) = 1.0f;
      call.YEARSTEP(i) = 1.0f;
    }
    // Set by hand: lists of 101 entries would already run past the arrays in the constructor,
    // before META is called.
    call.NSTUDIES = studies;
    call.NSTEPS = steps;
    const auto stop = testing::stop_of([&] { call.run(); });
    ASSERT_TRUE(stop) << "no stop";
    EXPECT_EQ(stop->condition, 161);
  }
}

// --- Results -------------------------------------------------------------------

TEST(Meta, OneStudyAlonePoolsToItsOwnOddsRatio) {
  // 0.4 with weight 5 leaves a rounding residue in Q over a denominator of
  // exactly 0: TAU2 is +infinity and is set to 0 like a negative estimate.
  for (const double odds : {0.5, 0.4, 0.25, 3.0}) {
    // Variances 0.2, 0.25 and 1 give weights 5, 4 and 1, whose squares are exact, so the
    // denominator of TAU2 is exactly 0, as in 4 - 16 / 4.
    for (const double var : {0.2, 0.25, 1.0, 0.0125251338}) {
      SCOPED_TRACE(::testing::Message() << "OR " << odds << " VAR " << var);
      CaptureStops capture;
      // Both steps hold the same single study, so the second must repeat the first, its subject
      // count included.
      Call call({{odds, var, 17}}, {1, 1});
      call.run();
      for (int j = 1; j <= 2; ++j) {
        EXPECT_FLOAT_EQ(call.POOLED(j), static_cast<float>(odds));
        // POOLEDSE is the exponential of the standard error, not the error itself: for variance
        // 0.2 it is exp(0.447), about 1.564.
        EXPECT_FLOAT_EQ(call.POOLEDSE(j), static_cast<float>(std::exp(std::sqrt(var))));
        EXPECT_EQ(call.CUMSUBJ(j), 17);
      }
    }
  }
}

TEST(Meta, IdenticalStudiesHaveNoHeterogeneity) {
  // With two studies of weight 5, Q is about 0 against 1 degree of freedom, so TAU2 is about -1 /
  // (10 - 50 / 10) = -0.2 and is set to 0. The fixed weights remain: three studies sum to 15,
  // hence the variance 0.2 / 3 below.
  Call call({{0.4, 0.2, 3}, {0.4, 0.2, 4}, {0.4, 0.2, 5}}, {2, 3});
  call.run();
  EXPECT_FLOAT_EQ(call.POOLED(1), 0.4f);
  EXPECT_FLOAT_EQ(call.POOLED(2), 0.4f);
  EXPECT_FLOAT_EQ(call.POOLEDSE(2), static_cast<float>(std::exp(std::sqrt(0.2 / 3))));
  EXPECT_EQ(call.CUMSUBJ(1), 7);
  EXPECT_EQ(call.CUMSUBJ(2), 12);
}

// Two heterogeneous studies with the roundings of the engine written out for
// one step with `df` degrees of freedom: the pooled odds ratio.
float two_study_pooled(float or1, float var1, float or2, float var2, double df) {
  // Products and sums are formed in double and rounded to float at each store; the tests compare
  // with EXPECT_EQ, so every one of these roundings counts.
  const auto f = [](double x) { return static_cast<float>(x); };
  const auto d = [](float x) { return static_cast<double>(x); };
  const float w1 = f(1.0 / d(var1)), w2 = f(1.0 / d(var2));
  const float y1 = f(std::log(d(or1))), y2 = f(std::log(d(or2)));
  // The inner conversion is the running sum after study 1, stored before study 2 is added. Adding
  // both in one double expression would drop a rounding and could change the last bit.
  const float sumwy = f(d(y2) * d(w2) + d(f(d(y1) * d(w1) + 0.0)));
  const float sumw = f(d(f(0.0 + d(w1))) + d(w2));
  const float sumw2 = f(d(w2) * d(w2) + d(f(d(w1) * d(w1) + 0.0)));
  const float femean = f(d(sumwy) / d(sumw));
  const float q1 = f((d(y1) - d(femean)) * (d(y1) - d(femean)) * d(w1) + 0.0);
  const float q = f((d(y2) - d(femean)) * (d(y2) - d(femean)) * d(w2) + d(q1));
  // The degrees of freedom come from the caller and not from the number of studies, so a step of
  // 2.5 or 4 can be worked out with the same two studies. For weights 10 and 5 the denominator is
  // 15 - 125 / 15, about 6.67, so it needs no guard against 0.
  float tau2 = f((d(q) - df) / (d(sumw) - d(sumw2) / d(sumw)));
  if (tau2 < 0.0f) tau2 = 0.0f;
  const float wr1 = f(1.0 / (1.0 / d(w1) + d(tau2))), wr2 = f(1.0 / (1.0 / d(w2) + d(tau2)));
  const float sumwry = f(d(y2) * d(wr2) + d(f(d(y1) * d(wr1) + 0.0)));
  const float sumwr = f(d(f(0.0 + d(wr1))) + d(wr2));
  return f(std::exp(d(f(d(sumwry) / d(sumwr)))));
}

TEST(Meta, FractionalStepCountsItsRealDegreesOfFreedom) {
  // Q is about 2.3: positive TAU2 for 1 and for 1.5 degrees of freedom, none
  // for 3.
  const float or1 = 0.3f, var1 = 0.1f, or2 = 0.69f, var2 = 0.2f;
  // Each of these steps is cut to two studies, so the sums and Q agree and the results differ
  // through YEARSTEP - 1 alone. With Q near 2.31, TAU2 is about 0.197 for 1 degree of freedom and
  // 0.122 for 1.5.
  Call call({{or1, var1}, {or2, var2}}, {2, 2.5, 2.999});
  call.run();
  const float df1 = two_study_pooled(or1, var1, or2, var2, 1.0);
  const float df15 = two_study_pooled(or1, var1, or2, var2, 1.5);
  // So many degrees of freedom make the estimate negative, which leaves the fixed-effect weights.
  const float fixed = two_study_pooled(or1, var1, or2, var2, 100.0);
  EXPECT_EQ(call.POOLED(1), df1);
  EXPECT_EQ(call.POOLED(2), df15);
  // The step is narrowed to float first and 1 is taken off in double, as META does; subtracting
  // from the double 2.999 could give other bits.
  EXPECT_EQ(call.POOLED(3), two_study_pooled(or1, var1, or2, var2, static_cast<double>(2.999f) - 1.0));
  EXPECT_NE(df1, df15);
  EXPECT_NE(df15, fixed);
}

TEST(Meta, StepsBeyondTheStudiesAddDegreesOfFreedomButNoWeight) {
  // The workspace first holds a call over all 100 positions: what it left
  // beyond NSTUDIES must not count.
  Call earlier(std::vector<Study>(MAXDIM, Study{3.0, 0.5, 7}), {50, 100});
  earlier.run();
  const float or1 = 0.3f, var1 = 0.1f, or2 = 0.69f, var2 = 0.2f;
  Call call({{or1, var1, 10}, {or2, var2, 20}}, {2, 4, 100});
  // Shares the workspace by pointer, so this call starts with the weights and logs of the 100
  // earlier studies still in it.
  call.work = earlier.work;
  call.NSUBJ(3) = 300;  // positions beyond NSTUDIES still count as subjects
  call.run();
  EXPECT_EQ(call.POOLED(1), two_study_pooled(or1, var1, or2, var2, 1.0));
  // The step of 4 has the same two weighted studies but 3 degrees of freedom; Q is about 2.3, so
  // TAU2 drops to 0.
  EXPECT_EQ(call.POOLED(2), two_study_pooled(or1, var1, or2, var2, 3.0));
  EXPECT_EQ(call.POOLED(3), call.POOLED(2)) << "fixed-effect weights once Q is below the degrees of freedom";
  EXPECT_NE(call.POOLED(1), call.POOLED(2));
  EXPECT_EQ(call.CUMSUBJ(1), 30);
  // 10 + 20 + 300: position 3 is counted although it lies past NSTUDIES, and the positions after
  // it are zero.
  EXPECT_EQ(call.CUMSUBJ(2), 330);
  EXPECT_EQ(call.CUMSUBJ(3), 330);
}

TEST(Meta, StepsNeedNotBeNestedAndAStudyNoStepIncludesHasNoEffect) {
  const std::vector<Study> base{{0.3, 0.1, 1}, {0.9, 0.2, 2}, {1.7, 0.05, 4}};
  // The step of 3 stands both first and last, so its result can be compared with no smaller step
  // before it and after two of them.
  Call reference(base, {3, 1, 2, 3});
  reference.run();
  std::vector<Study> extra = base;
  // If it were counted, its infinite weight would stop the call in SQRT and its 8 subjects would
  // turn 7 into 15. Its OR must still be positive, because its log is taken.
  extra.push_back({2.0, 0.0, 8});  // VAR 0 and an odd OR, but in no step
  Call call(extra, {1, 3, 2});
  call.run();
  EXPECT_EQ(call.POOLED(1), reference.POOLED(2));
  EXPECT_EQ(call.POOLED(2), reference.POOLED(1));
  EXPECT_EQ(call.POOLED(3), reference.POOLED(3));
  EXPECT_EQ(call.POOLED(2), reference.POOLED(4));
  EXPECT_EQ(call.POOLEDSE(2), reference.POOLEDSE(1));
  EXPECT_EQ(call.CUMSUBJ(2), 7);
}

TEST(Meta, CumulativeSubjectsWrap) {
  Call call({{0.5, 0.2, 2147483647}, {0.5, 0.2, 1}, {0.5, 0.2, -5}}, {1, 2, 3});
  call.run();
  EXPECT_EQ(call.CUMSUBJ(1), 2147483647);
  // 2147483647 + 1 wraps to the lowest 32-bit value, and adding -5 to that wraps back up to
  // 2147483643.
  EXPECT_EQ(call.CUMSUBJ(2), -2147483647 - 1);
  EXPECT_EQ(call.CUMSUBJ(3), 2147483643);
}

TEST(Meta, PooledOddsRatioAtTheFloatRangeOfExp) {
  // Above: one study of weight 4, whose pooled log odds ratio is its own.
  struct Above {
    float log_or;
    bool infinite;
  };
  // Two neighbouring floats on either side of the log of FLT_MAX. EXP itself does not stop here,
  // as the result fits a double; storing it to float gives infinity for the first and about
  // 3.4028e38 for the second.
  for (const Above c : {Above{88.72283935546875f, true}, Above{88.72283172607422f, false}}) {
    SCOPED_TRACE(c.log_or);
    // The weight is 4, a power of two, so multiplying by it and dividing it out again return the
    // log unchanged to the last bit.
    Call call({{or_with_log(c.log_or), 0.25}}, {1});
    call.run();
    EXPECT_EQ(std::isinf(call.POOLED(1)), c.infinite) << call.POOLED(1);
    EXPECT_GT(call.POOLED(1), 3.4e38f);
  }
  // Below: no single study reaches it, but weights 1, 1, 1, -1 extrapolate.
  // Their denominator in pass 7 is exactly 0, so TAU2 is set to 0 and the
  // pooled log odds ratio is (3a - c) / 2.
  for (const float target : {-103.97208404541016f, std::nextafter(-103.97208404541016f, 0.0f)}) {
    SCOPED_TRACE(target);
    const float a = static_cast<float>(std::log(double{or_with_log(-40.0f)}));
    // Here a is -40, so c is -120 + 207.944, about 87.944, and the pooled log (-120 - 87.944) / 2
    // is the target again. The weights sum to 2, which keeps the standard errors real.
    const float three_a = static_cast<float>(3.0 * double{a});
    const float c = static_cast<float>(double{three_a} - 2.0 * double{target});
    // Shows that storing c as float lost nothing; otherwise the pooled log could miss the target
    // by one float.
    ASSERT_EQ(double{three_a} - 2.0 * double{target}, double{c});
    const float or_a = or_with_log(a), or_c = or_with_log(c);
    Call call({{or_a, 1.0}, {or_a, 1.0}, {or_a, 1.0}, {or_c, -1.0}}, {4});
    call.run();
    // Half the smallest positive float is 2^-150, whose log is about -103.972077. The first target
    // lies just below it and rounds to 0; its neighbour lies just above and rounds up to the
    // smallest subnormal.
    if (target == -103.97208404541016f)
      EXPECT_EQ(call.POOLED(1), 0.0f);
    else
      EXPECT_GT(call.POOLED(1), 0.0f);
    EXPECT_LT(call.POOLED(1), FLT_MIN);
  }
}

TEST(Meta, NoStepsLeavesTheOutputsUntouchedButStillTakesTheLogs) {
  for (const std::int32_t steps : {0, -1, -2147483647 - 1}) {
    SCOPED_TRACE(steps);
    // Three valid steps are filled in first, so a run that ignored the count set below would
    // overwrite the marks.
    Call call({{0.5, 0.2}}, {1, 1, 1});
    for (int j = 1; j <= 3; ++j) {
      call.POOLED(j) = 9.0f;
      call.POOLEDSE(j) = 8.0f;
      call.CUMSUBJ(j) = 7;
    }
    call.NSTEPS = steps;
    call.run();
    for (int j = 1; j <= 3; ++j) {
      EXPECT_EQ(call.POOLED(j), 9.0f);
      EXPECT_EQ(call.POOLEDSE(j), 8.0f);
      EXPECT_EQ(call.CUMSUBJ(j), 7);
    }
    CaptureStops capture;
    // A log of 0 stops the call even with no step to pool, which shows that the logs are taken
    // whatever NSTEPS is.
    call.OR(1) = 0.0f;
    EXPECT_THROW(call.run(), Stopped);
  }
}

TEST(Meta, WritesNothingBeyondTheLastStep) {
  Call call({{0.5, 0.2}, {0.7, 0.3}}, {1, 2});
  call.POOLED(3) = 9.0f;
  call.POOLEDSE(3) = 8.0f;
  call.CUMSUBJ(3) = 7;
  call.run();
  EXPECT_EQ(call.POOLED(3), 9.0f);
  EXPECT_EQ(call.POOLEDSE(3), 8.0f);
  EXPECT_EQ(call.CUMSUBJ(3), 7);
}

// --- Real meta-analyses against a double-precision reference --------------------

struct DataSet {
  const char* name;
  // One entry for each study, in the order of pooling; NSUBJ runs parallel to them.
  std::vector<double> OR, VAR;
  std::vector<std::int32_t> NSUBJ;
  // The number of studies pooled at each step, in whole numbers that do not fall; the subject
  // count in the test below relies on that.
  std::vector<double> YEARSTEP;
  std::vector<double> pooled_OR;  // DerSimonian-Laird in double precision
};

// 13 trials of BCG vaccine against tuberculosis, 12 steps.
const DataSet BCG{
    "bcg",
    {0.391138273, 0.188965517, 0.383612619, 0.25, 0.246298728, 0.623911944, 1.56304319, 0.803208389, 0.195191171,
     0.711165827, 0.982807631, 0.233063682, 1.01209314},
    {0.357124952, 0.208132394, 0.00990526552, 0.433413078, 0.0754217263, 0.056977124, 0.534162172, 0.0519517773,
     0.227009675, 0.0125251338, 0.0716351173, 0.020314413, 0.00400696201},
    {262, 609, 2992, 451, 3381, 14776, 4839, 10877, 3174, 77972, 34767, 26465, 176782},
    {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13},
    {0.391138273, 0.247011468, 0.354920464, 0.368900946, 0.331029183, 0.356792526, 0.380075138, 0.40313784, 0.440265982,
     0.478997487, 0.437859488, 0.473599927},
};

// 33 trials of intravenous streptokinase after myocardial infarction, 13 steps.
const DataSet LAU1992{
    "lau1992",
    {0.159090909, 0.470588235,  1.46031746,  0.635043393, 1.24813377,  1.01187739,  0.754464286,
     0.377760558, 2.58695652,   0.959183673, 1.06140351,  3.2,         0.910416667, 0.562002442,
     0.625411455, 0.222222222,  1.21537002,  0.777777778, 0.560869565, 0.872049689, 0.806643509,
     0.407407407, 0.0638852673, 0.296296296, 1.1,         0.467391304, 0.5859375,   0.158730159,
     0.571428571, 0.416666667,  0.630956293, 0.745550675, 0.205128205},
    {1.48376623,   0.523109244, 0.147032436, 0.0322228065,  0.114617375, 0.122277931,  0.078438106,
     0.135975124,  0.51753745,  0.375018092, 0.258639022,   1.475,       0.0590562374, 0.0488016797,
     0.0956200409, 1.54166667,  0.046321684, 0.484656085,   0.103887204, 0.0368547716, 0.00329905878,
     1.58249158,   2.22856079,  1.45138889,  2.09545455,    0.544994944, 0.654583333,  0.602857143,
     0.43452381,   1.68333333,  0.153993455, 0.00249639873, 0.775641026},
    {23, 42,  167,  730,   426, 321, 517, 206, 107, 108, 91,  23,  595, 728, 230,   24, 483,
     58, 315, 1741, 11712, 52,  59,  38,  44,  98,  64,  219, 107, 25,  368, 17187, 66},
    {1, 2, 3, 6, 8, 9, 11, 13, 18, 19, 26, 29, 33},
    {0.159090909, 0.354708839, 0.683124567, 0.870529428, 0.763216321, 0.80965841, 0.828398819, 0.848430889, 0.815197023,
     0.794761314, 0.78788297, 0.771589629, 0.761932395},
};

TEST(MetaRealData, PooledOddsRatiosAgreeWithTheDoublePrecisionReference) {
  for (const DataSet* set : {&BCG, &LAU1992}) {
    SCOPED_TRACE(set->name);
    std::vector<Study> studies;
    for (std::size_t i = 0; i < set->OR.size(); ++i) studies.push_back({set->OR[i], set->VAR[i], set->NSUBJ[i]});
    Call call(studies, set->YEARSTEP);
    call.run();
    double worst = 0.0;
    std::int64_t subjects = 0;
    std::size_t included = 0;
    for (int j = 1; j <= call.NSTEPS; ++j) {
      const double reference = set->pooled_OR[j - 1];
      const double relative = std::fabs(double{call.POOLED(j)} - reference) / reference;
      // About three float ulps (2^-23 = 1.19e-7) around the double reference.
      EXPECT_LT(relative, 4e-7) << "step " << j << ": " << call.POOLED(j) << " against " << reference;
      worst = std::max(worst, relative);
      // Carries on from the previous step and adds just the new studies. In the BCG set the step
      // from 7 to 9 adds studies 8 and 9, so the total goes from 27310 to 41361.
      for (; included < static_cast<std::size_t>(set->YEARSTEP[j - 1]); ++included) subjects += set->NSUBJ[included];
      EXPECT_EQ(call.CUMSUBJ(j), subjects);
    }
    ::testing::Test::RecordProperty(std::string(set->name) + "_largest_relative_difference",
                                    (::testing::Message() << worst).GetString());
  }
}

// What the results file reads after the observed call: Q, the between-study
// variance and the sum of the random-effects weights of every step, consistent
// with the pooled estimate's standard error.
TEST(MetaRealData, WorkspaceKeepsEachStepsHeterogeneityVarianceAndWeights) {
  std::vector<Study> studies;
  for (std::size_t i = 0; i < BCG.OR.size(); ++i) studies.push_back({BCG.OR[i], BCG.VAR[i], BCG.NSUBJ[i]});
  Call call(studies, BCG.YEARSTEP);
  call.run();
  const MetaWorkspace& w = *call.work;
  const auto d = [](float x) { return static_cast<double>(x); };
  int heterogeneous = 0;
  for (int j = 1; j <= call.NSTEPS; ++j) {
    SCOPED_TRACE(j);
    const double df = d(call.YEARSTEP(j)) - 1.0;
    // Recomputed from the stored floats with one rounding at the end, the way TAU2 is formed, so
    // the comparison can be exact.
    const float moment = static_cast<float>((d(w.QSTAT(j)) - df) / (d(w.SUMW(j)) - d(w.SUMW2(j)) / d(w.SUMW(j))));
    // A NaN estimate fails the test for being positive and so counts as 0, like a negative one.
    EXPECT_EQ(w.TAU2(j), moment > 0.0f && w.QSTAT(j) != 0.0f ? moment : 0.0f);
    heterogeneous += w.TAU2(j) > 0.0f;
    EXPECT_GT(w.SUMWR(j), 0.0f);
    // TAU2 is not negative, so it can only shrink a positive weight: weight 4 with TAU2 0.25
    // becomes 1 / (0.25 + 0.25) = 2.
    EXPECT_LE(w.SUMWR(j), w.SUMW(j));
    // The root is stored as float before the exponential is taken; leaving out that rounding could
    // change the last bit of POOLEDSE.
    const float se = static_cast<float>(std::sqrt(1.0 / d(w.SUMWR(j))));
    EXPECT_EQ(call.POOLEDSE(j), static_cast<float>(std::exp(d(se))));
  }
  // Makes sure the checks above met positive variances in several steps and did not just compare
  // zeros.
  EXPECT_GT(heterogeneous, 5);
}

// The unread exponentials keep only their stops, decided on the float
// argument: the smallest float that overflows, and the largest that does not.
TEST(MetaStops, UnreadExponentialsStopFromTheFloatThreshold) {
  // The neighbouring float below the threshold, so that between them the two checks leave no float
  // argument untested at the boundary.
  const float below = std::nextafter(EXP_OVERFLOW_FLOAT, 0.0f);
  EXPECT_FALSE(testing::stop_of([&] { EXPECT_TRUE(std::isfinite(EXP(static_cast<double>(below)))); }));
  const auto stop = testing::stop_of([] { EXP(static_cast<double>(EXP_OVERFLOW_FLOAT)); });
  ASSERT_TRUE(stop) << "no stop";
  EXPECT_EQ(testing::report_head(stop->text), "\nrun-time error M6203: MATH\n- exp: OVERFLOW error\n");
}

}  // namespace
}  // namespace permut
