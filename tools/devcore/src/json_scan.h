// Reading configuration text the way sing-box does: comments are filtered
// out first, then only the first JSON value counts, and syntax errors carry
// Go's wording plus the row and column that sing-box appends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace devcore {

// Drops "//", "#" and "/* */" comments outside strings. Newlines inside
// comments are kept, so row numbers still line up with the file.
std::string filter_comments(std::string_view text);

struct ScanResult {
  // End of the first value in the scanned text (one past its last byte).
  std::size_t end = 0;
  // Set when the text holds no complete value; the wording is Go's
  // ("EOF", "unexpected EOF", or a syntax error with its row and column).
  std::optional<std::string> error;
};

// Scans `filtered` (the output of filter_comments) for its first value.
// `original` is the unfiltered file text: like sing-box, the row and column
// of a syntax error are counted in it at the filtered offset.
ScanResult scan_first_value(std::string_view filtered, std::string_view original);

}  // namespace devcore
