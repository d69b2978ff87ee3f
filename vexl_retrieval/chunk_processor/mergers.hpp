#pragma once
// Mergers: functions that turn one field's values across an ordered group of
// chunks (their ids, their contents, or the values of one metadata key) into
// the merged chunk's value.
//
// `pick_first` and `pick_last` are ready mergers; `concatenate` and
// `merge_overlapping_strings` make new ones. Values that are not strings are
// used in their Python string form (`None`, `1`, `True`, ...). No merger
// changes the list it is given.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexl_retrieval::chunk_processor {

// Takes the values in group order and returns the merged value.
using Merger = std::function<nlohmann::ordered_json(const std::vector<nlohmann::ordered_json>& values)>;

struct ConcatenateOptions {
  std::string delimiter = "-";
};

// The string forms of the values joined with `delimiter`; no value is
// skipped (['a', '', None] gives 'a--None'), an empty list gives ''.
Merger concatenate(ConcatenateOptions options = {});

// The first (last) value itself, or null for an empty list.
nlohmann::ordered_json pick_first(const std::vector<nlohmann::ordered_json>& values);
nlohmann::ordered_json pick_last(const std::vector<nlohmann::ordered_json>& values);

struct MergeOverlappingStringsOptions {
  std::string delimiter = "\n";
  // Shortest overlap, in code points, that is removed. Values below 1 act as 1.
  int min_overlap = 1;
  // The overlap search looks at most this many code points at the end of one
  // value and the start of the next. 0 or less turns overlap removal off.
  int max_window = 200;
};

// Joins text that was cut into overlapping pieces. The lines that all values
// share at their start are kept once, in front; where the end of a value
// matches the start of the next one, that end is cut; every piece is then
// stripped of surrounding white space, empty pieces are dropped and the rest
// are joined with `delimiter`. ['Title\nThe cat sat on', 'Title\nsat on the
// mat'] gives 'Title\nThe cat\nsat on the mat'.
Merger merge_overlapping_strings(MergeOverlappingStringsOptions options = {});

namespace detail {

// The whole lines at the start that every string shares. A shared line counts
// only when it ends with a line feed, or when it is the last line of every
// string and at least one line came before it.
std::string get_common_prefix(const std::vector<std::string>& strings);

// The longest text, between `min_overlap` and `max_window` code points long,
// that ends `first` and starts `second`; empty when there is none.
std::string find_overlap(std::string_view first, std::string_view second, int min_overlap = 1, int max_window = 200);

}  // namespace detail

}  // namespace vexl_retrieval::chunk_processor
