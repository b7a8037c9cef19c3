// Reading one data file of a folder as permut reads it, for --check: the
// program's own list reader with the program's counts, so the values checked
// are the values the program would use, with where each came from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine_core/checked_array.h"
#include "prepare/check_findings.h"
#include "textio/list_reader.h"

namespace permut::prepare {

// Records where each item's value came from.
struct ItemNotes : ItemObserver {
  explicit ItemNotes(int first_kept = 1, int last_kept = MAXDIM) : first(first_kept), last(last_kept) {}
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

struct FileCheck {
  std::string name;  // as the program names it
  bool integer = false;
  int count = 0;        // values the program reads (already within 0..MAXDIM)
  std::string counted;  // "studies" or "steps"
};

// `name` in the folder `dir` as the report shows it: "OR.txt" in ".", else "DIR/OR.txt".
std::string data_path(const std::string& dir, const std::string& name);

// Reads one file as the program does, reporting into `out` what keeps it
// from being read, values that are not numbers the program took as meant,
// decimal commas, and values after those it reads. Returns whether all its
// values were read, with them in `reals` or `ints` (as f.integer says) and
// where each came from in `notes`.
bool read_data_file(const std::string& dir, const FileCheck& f, RealArray& reals, IntArray& ints, ItemNotes& notes,
                    Findings& out);

// A file that exists but is neither a regular file nor a folder (a FIFO, a
// device): reading it may never end, so the check does not open it.
bool not_readable_here(const std::string& path);

// The text of the value at `line`, `column` (bytes, from 1) of a file: up
// to the next blank, tab, comma, slash or line end, at most 40 bytes.
std::string word_at(const std::string& path, std::int64_t line, std::int64_t column);

// A failed read or open in plain words, with its condition number.
std::string condition_words(const ReadFailure& f);

// Whether item `item` took its value from a number.
bool from_number(const ItemNotes& notes, int item);
// The line item `item` was read from, or 0.
std::int64_t line_number(const ItemNotes& notes, int item);
// ", line N" for item `item`, or "".
std::string line_of(const ItemNotes& notes, int item);

// A float as the report shows it: 9 significant digits.
std::string real_text(float v);

}  // namespace permut::prepare
