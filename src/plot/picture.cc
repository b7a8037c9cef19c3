#include "plot/picture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>

extern char** environ;

namespace permut::plot {
namespace {

// Steps above this count get their p-values written upright so they do not
// run into each other.
constexpr int UPRIGHT_LABELS_ABOVE = 20;
// Step-axis tics are thinned to keep at most about this many.
constexpr int MAX_STEP_TICS = 25;
// Room above and below the data on the log scale, as a factor.
constexpr double LOG_MARGIN = 1.25;

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

std::string p_text(float p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "p=%.3g", static_cast<double>(p));
  return buf;
}

// Tics for a log axis over [lo, hi]: 1, 2, 5 (and 3 when few) times powers of
// ten, or powers of ten alone over a wide range.
std::string log_tics(double lo, double hi) {
  const int first = static_cast<int>(std::floor(std::log10(lo)));
  const int last = static_cast<int>(std::ceil(std::log10(hi)));
  std::vector<double> mantissas = {1, 2, 5};
  if (last - first <= 1) mantissas = {1, 1.5, 2, 3, 4, 5, 7};
  else if (last - first <= 2) mantissas = {1, 2, 3, 5};
  else if (last - first > 4) mantissas = {1};
  std::string out;
  for (int e = first; e <= last; ++e)
    for (double m : mantissas) {
      const double v = m * std::pow(10.0, e);
      if (v < lo || v > hi) continue;
      char label[32];
      std::snprintf(label, sizeof label, "%g", v);
      out += (out.empty() ? "" : ", ") + std::string("\"") + label + "\" " + number(v);
    }
  return "(" + out + ")";
}

std::string step_tic_interval(int steps) {
  int every = 1;
  while (steps / every > MAX_STEP_TICS) every = every == 1 ? 2 : every == 2 ? 5 : every * 2;
  return std::to_string(every);
}

// Gnuplot text in double quotes: our texts hold no backslash or quote, but
// escape them anyway so that a later change cannot break the script.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string count_words(std::int32_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

Format format_for(std::string_view output_name) {
  constexpr std::string_view SVG = ".svg";
  if (output_name.size() < SVG.size()) return Format::Png;
  const std::string_view tail = output_name.substr(output_name.size() - SVG.size());
  for (std::size_t i = 0; i < SVG.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != SVG[i]) return Format::Png;
  return Format::Svg;
}

std::string gnuplot_script(const Transcript& t, Format format, std::vector<std::string>& notes) {
  const int steps = static_cast<int>(t.pooled.size());
  std::string s;
  s += "set encoding utf8\n";
  if (format == Format::Svg)
    s += "set terminal svg size " + std::to_string(PICTURE_WIDTH) + "," + std::to_string(PICTURE_HEIGHT) +
         " font \"Sans,14\" noenhanced background rgb \"white\"\n";
  else
    s += "set terminal pngcairo size " + std::to_string(PICTURE_WIDTH) + "," + std::to_string(PICTURE_HEIGHT) +
         " font \"Sans,14\" noenhanced background rgb \"white\"\n";
  s += "set output\n";  // gnuplot's standard output, which the caller redirects

  // Data blocks.
  std::vector<double> ors;
  s += "$pooled << EOD\n";
  for (const auto& r : t.pooled) {
    if (std::isfinite(r.pooled) && r.pooled > 0) {
      s += std::to_string(r.step) + " " + number(r.pooled) + "\n";
      ors.push_back(r.pooled);
    } else {
      notes.push_back("step " + std::to_string(r.step) + ": the pooled odds ratio " + number(r.pooled) +
                      " cannot be drawn on a log scale and is left out");
    }
  }
  s += "EOD\n";

  std::set<int> sig_steps;
  for (const auto& r : t.significance) sig_steps.insert(r.step);
  double zmax = 0;
  int zpoints = 0;
  s += "$zobs << EOD\n";
  for (std::size_t j = 0; j < t.stability.size(); ++j) {
    const float z = t.stability[j].zobs;
    const std::string step = std::to_string(j + 1);
    if (std::isfinite(z)) {
      s += step + " " + number(z) + "\n";
      zmax = std::max(zmax, static_cast<double>(z));
      ++zpoints;
    } else {
      notes.push_back("step " + step + ": Zobs " + number(z) + " cannot be drawn and is left out");
    }
  }
  s += "EOD\n";

  // The p-values: those printed with "sig", and, when the report is complete
  // and there were runs, "p<0.05" for every other step, which the report
  // leaves out for exactly that reason.
  const bool all_p_known = t.complete() && t.runs && *t.runs > 0;
  int sig_points = 0;
  s += "$sig << EOD\n";
  for (const auto& r : t.significance)
    if (std::isfinite(r.zobs)) {
      s += std::to_string(r.step) + " " + number(r.zobs) + " " + quoted(p_text(r.p_value)) + "\n";
      ++sig_points;
    }
  s += "EOD\n";
  s += "$low << EOD\n";
  if (all_p_known)
    for (std::size_t j = 0; j < t.stability.size(); ++j)
      if (std::isfinite(t.stability[j].zobs) && !sig_steps.count(static_cast<int>(j) + 1))
        s += std::to_string(j + 1) + " " + number(t.stability[j].zobs) + " \"p<0.05\"\n";
  s += "EOD\n";

  // Title: what was analysed, in plain words.
  std::string title = "Cumulative meta-analysis of " + count_words(*t.studies, "study", "studies") + " in " +
                      count_words(*t.steps, "information step", "information steps") + ", " +
                      count_words(*t.runs, "permutation run", "permutation runs");
  s += "set multiplot title " + quoted(title) + " font \",18\"\n";
  s += "set lmargin at screen 0.10\nset rmargin at screen 0.96\n";
  s += "set xrange [0.5:" + std::to_string(steps) + ".5]\n";
  s += "set xtics " + step_tic_interval(steps) + " nomirror out\nset mxtics 1\n";
  s += "set grid xtics ytics lc rgb \"#d0d0d0\"\n";
  s += "set border 3\nset ytics nomirror out\n";

  // Panel 1: pooled odds ratio on a log scale, reference line at 1.
  s += "set tmargin at screen 0.90\nset bmargin at screen 0.57\n";
  s += "set title \"Pooled odds ratio after each step (random effects)\"\n";
  s += "set ylabel \"pooled odds ratio (log scale)\"\n";
  s += "unset xlabel\nunset key\nset logscale y\n";
  double lo = 1, hi = 1;
  for (double v : ors) lo = std::min(lo, v), hi = std::max(hi, v);
  lo /= LOG_MARGIN;
  hi *= LOG_MARGIN;
  s += "set yrange [" + number(lo) + ":" + number(hi) + "]\n";
  s += "set ytics " + log_tics(lo, hi) + "\n";
  s += "set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dt 2 lw 2 lc rgb \"#606060\"\n";
  s += "set label 1 \"odds ratio 1: no effect\" at graph 0.01, first 1 offset 0,0.7 left tc rgb \"#606060\"\n";
  if (ors.empty()) {
    s += "set label 2 \"no pooled odds ratio can be drawn\" at graph 0.5, graph 0.5 center\n";
    s += "plot NaN notitle\n";
  } else {
    s += "plot $pooled using 1:2 with linespoints lw 2 pt " + std::to_string(POOLED_POINT) +
         " ps 1.4 lc rgb \"#1f4e9c\" notitle\n";
  }
  s += "unset arrow\nunset label\nunset logscale y\n";

  // Panel 2: Zobs, p-values beside the points, "sig" steps ringed.
  s += "set tmargin at screen 0.47\nset bmargin at screen 0.08\n";
  s += "set title \"Stability statistic Zobs from each step on, with permutation p-values\"\n";
  s += "set ylabel \"Zobs (0 = no further change)\"\n";
  s += "set xlabel \"information step\"\nset key top right box opaque\nset ytics auto\n";
  // Headroom above the highest point for its p-value, more when written upright.
  const bool upright = steps > UPRIGHT_LABELS_ABOVE;
  s += "set yrange [0:" + number(zmax > 0 ? zmax * (upright ? 1.6 : 1.2) : 1) + "]\n";
  const std::string label_style = upright ? "rotate by 90 left offset 0,1.2" : "center offset 0,1.4";
  // Say in the panel why p-values are absent.
  if (zpoints > 0 && t.significance.empty()) {
    std::string why;
    if (!t.report_started) why = "no significance report in the transcript";
    else if (*t.runs <= 0) why = "no p-values: no permutation runs";
    if (!why.empty()) s += "set label 2 " + quoted(why) + " at graph 0.02, graph 0.93 left\n";
  }
  if (zpoints == 0) {
    std::string why = t.stability_header ? "no Zobs value can be drawn" : "no stability table in the transcript";
    s += "set label 1 " + quoted(why) + " at graph 0.5, graph 0.5 center\n";
    s += "unset key\nplot NaN notitle\n";
  } else {
    s += "plot $zobs using 1:2 with linespoints lw 2 pt " + std::to_string(ZOBS_POINT) +
         " ps 1.2 lc rgb \"#b03a2e\" title \"Zobs\"";
    if (sig_points > 0)
      s += ", \\\n  $sig using 1:2 with points pt " + std::to_string(SIG_POINT) +
           " ps 3 lw 2 lc rgb \"#1e8449\" title \"printed with \\\"sig\\\" (p ≥ 0.05)\"" +
           ", \\\n  $sig using 1:2:3 with labels " + label_style + " tc rgb \"#1e8449\" notitle";
    if (all_p_known && zpoints > sig_points)
      s += ", \\\n  $low using 1:2:3 with labels " + label_style + " tc rgb \"#606060\" notitle";
    s += "\n";
  }
  s += "unset multiplot\n";
  return s;
}

std::string run_gnuplot(const std::string& gnuplot, const std::string& script, const std::string& output_path) {
  // The picture is written to a temporary file beside the output, opened here
  // and handed to gnuplot as its standard output: no file name ever enters the
  // script or a command line.
  std::string temp = output_path + ".XXXXXX";
  const int out_fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out_fd < 0) return "cannot create a file beside " + output_path + ": " + std::strerror(errno);
  // mkstemp makes the file private; give the picture the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(out_fd, 0666 & ~mask);

  FILE* err_file = std::tmpfile();
  if (err_file != nullptr) ::fcntl(::fileno(err_file), F_SETFD, FD_CLOEXEC);
  int in_pipe[2];
  if (err_file == nullptr || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    const std::string why = std::strerror(errno);
    if (err_file) std::fclose(err_file);
    ::close(out_fd);
    ::unlink(temp.c_str());
    return "cannot start gnuplot: " + why;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, ::fileno(err_file), 2);
  // -d: no private or system-wide start-up files, so the picture does not
  // depend on the user's settings.
  std::string arg0 = gnuplot, arg1 = "-d";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int spawn_error = ::posix_spawnp(&pid, gnuplot.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_fd);

  std::string failure;
  if (spawn_error != 0) {
    failure = "cannot run " + gnuplot + ": " + std::strerror(spawn_error) + " (install the package gnuplot-nox)";
    ::close(in_pipe[1]);
  } else {
    // gnuplot may stop reading early after an error; a broken pipe then shows
    // as its exit status, not as a signal to us.
    const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < script.size()) {
      const ssize_t n = ::write(in_pipe[1], script.data() + done, script.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in_pipe[1]);
    std::signal(SIGPIPE, old_pipe);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string messages;
    std::rewind(err_file);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, err_file)) > 0;) messages.append(buf, n);
    struct stat st{};
    const bool wrote = ::stat(temp.c_str(), &st) == 0 && st.st_size > 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || done < script.size() || !wrote) {
      failure = "gnuplot could not draw the picture";
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        failure += " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
      else if (WIFSIGNALED(status))
        failure += " (ended by signal " + std::to_string(WTERMSIG(status)) + ")";
      if (!messages.empty()) failure += ":\n" + messages;
    }
  }
  std::fclose(err_file);

  if (failure.empty() && ::rename(temp.c_str(), output_path.c_str()) != 0)
    failure = "cannot write " + output_path + ": " + std::strerror(errno);
  if (!failure.empty()) ::unlink(temp.c_str());
  return failure;
}

}  // namespace permut::plot
