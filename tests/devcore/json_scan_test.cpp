// Syntax errors in Go's words, with the row and column sing-box appends.
#include <gtest/gtest.h>

#include "json_scan.h"

namespace devcore {
namespace {

struct SyntaxCase {
  std::string text;
  std::string error;  // empty: a value is found
};

void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.text; }

class Syntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(Syntax, MatchesGo) {
  const auto& c = GetParam();
  std::string filtered = filter_comments(c.text);
  ScanResult r = scan_first_value(filtered, c.text);
  EXPECT_EQ(r.error.value_or(""), c.error) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Syntax,
    ::testing::Values(
        SyntaxCase{"{\"a\": [1, 2.5e3, -0, true, false, null, \"x\\u00e9\"]}", ""},
        SyntaxCase{"{\n  \"log\": {},\n}", "invalid character '}' looking for beginning of object key string: row 3, column 1"},
        SyntaxCase{"{\"a\" 1}", "invalid character '1' after object key: row 1, column 6"},
        SyntaxCase{"{\"a\": 1 \"b\": 2}", "invalid character '\"' after object key:value pair: row 1, column 9"},
        SyntaxCase{"[1 2]", "invalid character '2' after array element: row 1, column 4"},
        SyntaxCase{"{\"a\": tru}", "invalid character '}' in literal true (expecting 'e'): row 1, column 10"},
        SyntaxCase{"{\"a\": -x}", "invalid character 'x' in numeric literal: row 1, column 8"},
        SyntaxCase{"{\"a\": 1.}", "invalid character '}' after decimal point in numeric literal: row 1, column 9"},
        SyntaxCase{"{\"a\": \"\\q\"}", "invalid character 'q' in string escape code: row 1, column 9"},
        // Go counts the offending newline itself into the row.
        SyntaxCase{"{\"a\": \"x\ny\"}", "invalid character '\\n' in string literal: row 2, column 0"},
        SyntaxCase{"{'a': 1}", "invalid character '\\'' looking for beginning of object key string: row 1, column 2"},
        SyntaxCase{"", "EOF"},
        SyntaxCase{"  // only a comment\n", "EOF"},
        SyntaxCase{"{\"a\": [1,", "unexpected EOF"},
        // Comments are removed before scanning: "//" inside a string stays.
        SyntaxCase{"{\"url\": \"https://x\" // note\n}", ""},
        SyntaxCase{"{\"a\": 1, /* gone */ \"b\": 2}", ""},
        SyntaxCase{"# first line\n{\"a\": 1}", ""}));

TEST(Syntax, FirstValueEndsTheScan) {
  std::string text = "{\"a\": 1} {\"b\": 2}";
  ScanResult r = scan_first_value(text, text);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.end, 8u);
}

TEST(Syntax, RowAndColumnAreCountedInTheUnfilteredText) {
  // sing-box measures the filtered offset against the original file, so a
  // comment before the error shifts the reported column.
  std::string text = "{/*xx*/ \"a\" 1}";
  std::string filtered = filter_comments(text);
  ScanResult r = scan_first_value(filtered, text);
  EXPECT_EQ(r.error.value_or(""), "invalid character '1' after object key: row 1, column 7");
}

}  // namespace
}  // namespace devcore
