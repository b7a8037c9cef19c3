#include "plot/plot_main.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "plot/picture.h"
#include "plot/transcript.h"

namespace permut::plot {
namespace {

constexpr const char* USAGE =
    "usage: permut-plot TRANSCRIPT PICTURE\n"
    "Draws a saved console transcript of permut (as 'permut < answers > run.txt' leaves it;\n"
    "'-' reads standard input) into PICTURE: SVG when its name ends in .svg, PNG otherwise.\n";

void say(const std::string& text) { std::cerr << "permut-plot: " << text << "\n"; }

bool read_all(std::FILE* f, std::string& out) {
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return !std::ferror(f);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

int plot_main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::cout << USAGE;
    return EXIT_DRAWN;
  }
  if (argc != 3 || argv[1][0] == '\0' || argv[2][0] == '\0') {
    std::cerr << USAGE;
    return EXIT_BAD_INPUT;
  }
  const std::string input = argv[1], output = argv[2];
  const bool from_stdin = input == "-";
  if (!from_stdin && same_file(input, output)) {
    say("the picture " + output + " would overwrite the transcript");
    return EXIT_BAD_INPUT;
  }

  std::string bytes;
  std::FILE* f = from_stdin ? stdin : std::fopen(input.c_str(), "rb");
  if (f == nullptr) {
    say("cannot read " + input + ": " + std::strerror(errno));
    return EXIT_BAD_INPUT;
  }
  const bool read_ok = read_all(f, bytes);
  const int read_errno = errno;
  if (!from_stdin) std::fclose(f);
  if (!read_ok) {
    say("cannot read " + input + ": " + std::strerror(read_errno));
    return EXIT_BAD_INPUT;
  }

  const std::string shown = from_stdin ? "standard input" : input;
  const ParseResult parsed = parse_transcript(bytes);
  if (!parsed.transcript) {
    say(shown + " is not a transcript of permut: " + parsed.error);
    return EXIT_BAD_INPUT;
  }
  const Transcript& t = *parsed.transcript;
  for (const auto& note : missing_parts(t)) say(shown + ": " + note);
  if (t.pooled.empty()) {
    say(shown + ": nothing to draw: the transcript has no pooled table rows; no picture written");
    return EXIT_NOT_DRAWN;
  }

  std::vector<std::string> notes;
  const std::string script = gnuplot_script(t, format_for(output), notes);
  for (const auto& note : notes) say(shown + ": " + note);
  const char* program = std::getenv("PERMUT_PLOT_GNUPLOT");
  const std::string failure = run_gnuplot(program && *program ? program : "gnuplot", script, output);
  if (!failure.empty()) {
    say(failure);
    return EXIT_NOT_DRAWN;
  }
  return EXIT_DRAWN;
}

}  // namespace permut::plot
