// permut-validation: measures the test's error rates and power on simulated
// meta-analyses and writes the validation page and its picture's data.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "validation/page.h"

namespace {

// Written beside the target and renamed over it, so that a failed run leaves
// the old file whole.
void replace_file(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check, because a full disk may show only when the last buffered bytes are
    // written out. On a throw the rename is not reached.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + temporary);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace permut::validation;
  CLI::App app{"Measures permut's error rates and power on simulated meta-analyses."};
  std::string source = PERMUT_SOURCE_DIR, page_path, picture_path;
  int jobs = 2;
  // A copy, so --data-sets and --runs change the page's settings only; the quick check keeps
  // QUICK_SETTINGS either way.
  Settings settings = PAGE_SETTINGS;
  bool quick_only = false;
  app.add_option("--source", source, "the source tree (for the bundled data sets' year steps)");
  app.add_option("--page", page_path, "where to write the page (Markdown)");
  app.add_option("--picture-script", picture_path, "where to write the picture's gnuplot script");
  app.add_option("--jobs", jobs, "worker processes")->check(CLI::Range(1, 256));
  app.add_option("--data-sets", settings.data_sets, "data sets per design and shuffle")->check(CLI::Range(1, 1000000));
  app.add_option("--runs", settings.runs, "permutation runs per data set")->check(CLI::Range(1, 1000000));
  app.add_flag("--quick", quick_only, "print only the quick check's table");
  // Returns from main by itself after --help or a bad option, with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);
  try {
    // The quick table goes to standard output, and --page and --picture-script have no effect with
    // it.
    if (quick_only) {
      std::cout << quick_table(measure_quick(QUICK_SETTINGS, jobs), QUICK_SETTINGS);
      return 0;
    }
    // All measuring is done before a file is touched, so an exception in it leaves both targets as
    // they were.
    const Page page = make_page(source, settings, QUICK_SETTINGS, jobs);
    if (page_path.empty())
      std::cout << page.markdown;
    else
      replace_file(page_path, page.markdown);
    // Written after the page: if this fails, the new page is already in place and the status is 1.
    if (!picture_path.empty()) replace_file(picture_path, page.picture_script);
  } catch (const std::exception& e) {
    std::cerr << "permut-validation: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
