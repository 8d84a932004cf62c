/*
 * Strips comments from configuration text, then walks the first JSON value in what remains without
 * building any data. filter_comments is a state machine fed one byte at a time; its output goes to
 * a recursive-descent scanner whose parsing methods take an index and return the index just past
 * what they accepted. A syntax error travels as a thrown Failure, which scan_first_value catches
 * and turns into message text. Callers need to keep the unfiltered text too, because error
 * positions are counted in it.
 */
#include "json_scan.h"

#include <cstdio>

namespace devcore {

// Quotes are tracked so that comment marks inside strings survive: "a//b" and "#1" pass through
// unchanged. Single-quoted text is protected the same way, although the scanner later rejects a
// value that starts with a single quote.
std::string filter_comments(std::string_view text) {
  enum class S { Content, Escape, Double, DoubleEscape, Single, SingleEscape, Line, Slash, Block, BlockStar };
  std::string out;
  out.reserve(text.size());
  S s = S::Content;
  for (char c : text) {
    switch (s) {
      case S::Content:
        if (c == '"') {
          out += c;
          s = S::Double;
        } else if (c == '\'') {
          out += c;
          s = S::Single;
        } else if (c == '\\') {
          s = S::Escape;
        } else if (c == '#') {
          s = S::Line;
        } else if (c == '/') {
          s = S::Slash;
        } else {
          out += c;
        }
        break;
      case S::Escape:
        out += '\\';
        out += c;
        s = S::Content;
        break;
      case S::Double:
        if (c == '"') {
          out += c;
          s = S::Content;
        } else if (c == '\\') {
          s = S::DoubleEscape;
        } else {
          out += c;
        }
        break;
      // An escaped quote must not end the string. In "a\"#b" the state returns to Double after \",
      // so the # is copied instead of starting a comment.
      case S::DoubleEscape:
        out += '\\';
        out += c;
        s = S::Double;
        break;
      case S::Single:
        if (c == '\'') {
          out += c;
          s = S::Content;
        } else if (c == '\\') {
          s = S::SingleEscape;
        } else {
          out += c;
        }
        break;
      case S::SingleEscape:
        out += '\\';
        out += c;
        s = S::Single;
        break;
      case S::Line:
        if (c == '\n') {
          out += c;
          s = S::Content;
        }
        break;
      case S::Slash:
        if (c == '/') {
          s = S::Line;
        } else if (c == '*') {
          s = S::Block;
        } else {
          // The slash was held back until this byte showed that no comment starts here, so both
          // are written now.
          out += '/';
          out += c;
          s = S::Content;
        }
        break;
      case S::Block:
        if (c == '*') {
          s = S::BlockStar;
        } else if (c == '\n') {
          out += c;
        }
        break;
      case S::BlockStar:
        if (c == '/') {
          s = S::Content;
        } else if (c == '\n') {
          out += c;
          s = S::Block;
        } else if (c != '*') {
          s = S::Block;
        }
        break;
    }
  }
  // The text ended while a slash was still held back; it is ordinary content.
  if (s == S::Slash) out += '/';
  return out;
}

namespace {

// Go's quoteChar: how an offending byte is shown in a syntax error.
std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  char buf[16];
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  // Control bytes without a short escape are shown in hex, so 0x01 gives '\x01'.
  if (c < 0x20 || c == 0x7f) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
  }
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // Go turns the byte into the rune U+00XX before quoting it.
  if (c < 0xa0 || c == 0xad) {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
    return buf;
  }
  std::string s = "'";
  // Two-byte UTF-8 for U+00A0 to U+00FF: 0xe9 becomes 0xc3 0xa9, which displays as é.
  s += static_cast<char>(0xc0 | (c >> 6));
  s += static_cast<char>(0x80 | (c & 0x3f));
  s += "'";
  return s;
}

// Thrown from inside the recursion, so the parsing methods need no error return. pos is an index
// into the filtered text; with npos the context stays empty, because end of input has its own
// fixed wording.
struct Failure {
  std::size_t pos;  // index of the offending byte, or npos at end of input
  std::string context;
};

class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  std::size_t value_at(std::size_t i, int depth) {
    i = skip_space(i);
    if (i >= t_.size()) throw Failure{std::string_view::npos, {}};
    return value_here(i, depth, "looking for beginning of value");
  }

 private:
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  std::size_t skip_space(std::size_t i) const {
    while (i < t_.size() && space(t_[i])) ++i;
    return i;
  }
  // Bounds-checked read: running off the text here means the value is incomplete, which is
  // reported as end of input and not as a bad byte.
  char at(std::size_t i) const {
    if (i >= t_.size()) throw Failure{std::string_view::npos, {}};
    return t_[i];
  }

  std::size_t value_here(std::size_t i, int depth, const char* begin_context) {
    // object and array call back into this method with the depth raised by one, so this limit
    // bounds the recursion on heavily nested input.
    if (depth > 10000) throw Failure{i, "exceeded max depth"};
    char c = at(i);
    switch (c) {
      case '{':
        return object(i + 1, depth + 1);
      case '[':
        return array(i + 1, depth + 1);
      case '"':
        return string(i + 1);
      case 't':
        return literal(i, "true");
      case 'f':
        return literal(i, "false");
      case 'n':
        return literal(i, "null");
      default:
        if (c == '-' || digit(c)) return number(i);
        throw Failure{i, begin_context};
    }
  }

  std::size_t object(std::size_t i, int depth) {
    i = skip_space(i);
    if (at(i) == '}') return i + 1;
    for (;;) {
      if (at(i) != '"') throw Failure{i, "looking for beginning of object key string"};
      i = skip_space(string(i + 1));
      if (at(i) != ':') throw Failure{i, "after object key"};
      i = skip_space(i + 1);
      i = skip_space(value_here(i, depth, "looking for beginning of value"));
      char c = at(i);
      if (c == '}') return i + 1;
      if (c != ',') throw Failure{i, "after object key:value pair"};
      // After a comma the loop demands another key, so the trailing comma in {"a":1,} fails at the
      // closing brace.
      i = skip_space(i + 1);
    }
  }

  std::size_t array(std::size_t i, int depth) {
    i = skip_space(i);
    if (at(i) == ']') return i + 1;
    for (;;) {
      i = skip_space(value_here(i, depth, "looking for beginning of value"));
      char c = at(i);
      if (c == ']') return i + 1;
      if (c != ',') throw Failure{i, "after array element"};
      // As in object, a trailing comma fails: in [1,] the ] is reported as a bad beginning of a
      // value.
      i = skip_space(i + 1);
    }
  }

  std::size_t string(std::size_t i) {
    for (;;) {
      // Unsigned, because where char is signed a UTF-8 byte from 0x80 up would be negative and
      // fail the control character test below.
      auto c = static_cast<unsigned char>(at(i));
      if (c == '"') return i + 1;
      if (c < 0x20) throw Failure{i, "in string literal"};
      if (c == '\\') {
        char e = at(i + 1);
        if (e == 'u') {
          for (std::size_t k = 0; k < 4; ++k) {
            char h = at(i + 2 + k);
            bool hex = digit(h) || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
            if (!hex) throw Failure{i + 2 + k, "in \\u hexadecimal character escape"};
          }
          // Skips the backslash, the u and the four hex digits just checked.
          i += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          throw Failure{i + 1, "in string escape code"};
        }
        i += 2;
        continue;
      }
      ++i;
    }
  }

  // A number may end at the end of input: Go completes it there.
  bool more(std::size_t i) const { return i < t_.size(); }

  // The index must be on a minus sign or a digit; value_here guarantees that. Scanning stops at
  // the first byte that cannot continue the number, so 12x ends after 12 and the x is left to the
  // enclosing array or object, or to the caller.
  std::size_t number(std::size_t i) {
    if (t_[i] == '-') {
      ++i;
      if (!digit(at(i))) throw Failure{i, "in numeric literal"};
    }
    // A leading zero stands alone: in [01] the number ends after 0, and the 1 then fails as "after
    // array element".
    if (t_[i] == '0') {
      ++i;
    } else {
      while (more(i) && digit(t_[i])) ++i;
    }
    if (more(i) && t_[i] == '.') {
      ++i;
      if (!digit(at(i))) throw Failure{i, "after decimal point in numeric literal"};
      while (more(i) && digit(t_[i])) ++i;
    }
    if (more(i) && (t_[i] == 'e' || t_[i] == 'E')) {
      ++i;
      if (at(i) == '+' || t_[i] == '-') ++i;
      if (!digit(at(i))) throw Failure{i, "in exponent of numeric literal"};
      while (more(i) && digit(t_[i])) ++i;
    }
    return i;
  }

  std::size_t literal(std::size_t i, std::string_view word) {
    // Starts at 1 because value_here has already matched the first letter.
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (at(i + k) != word[k]) {
        throw Failure{i + k, "in literal " + std::string(word) + " (expecting '" + word[k] + "')"};
      }
    }
    return i + word.size();
  }

  std::string_view t_;
};

}  // namespace

// On failure error is set and end stays 0, so check error before using end.
ScanResult scan_first_value(std::string_view filtered, std::string_view original) {
  ScanResult r;
  try {
    Scanner s(filtered);
    r.end = s.value_at(0, 0);
  } catch (const Failure& f) {
    if (f.pos == std::string_view::npos) {
      // Text with nothing but whitespace gives "EOF"; a value that was begun but not finished,
      // such as {"a":, gives "unexpected EOF".
      bool blank = filtered.find_first_not_of(" \t\r\n") == std::string_view::npos;
      r.error = blank ? "EOF" : "unexpected EOF";
      return r;
    }
    // Go counts the offending byte in the offset, then measures the row and
    // column in the unfiltered text.
    std::size_t offset = f.pos + 1;
    if (offset > original.size()) offset = original.size();
    std::string_view prefix = original.substr(0, offset);
    std::size_t row = 1;
    for (char c : prefix) row += (c == '\n');
    std::size_t last_nl = prefix.rfind('\n');
    // Columns count bytes from 1. For "{\n  x" the bad byte is at 4, so the offset is 5, the last
    // newline is at 1 and the result is row 2, column 3. If the bad byte is itself a newline, the
    // prefix ends with it and the column is 0 on the following row.
    std::size_t column = last_nl == std::string_view::npos ? prefix.size() : prefix.size() - last_nl - 1;
    r.error = "invalid character " + quote_char(static_cast<unsigned char>(filtered[f.pos])) + " " + f.context +
              ": row " + std::to_string(row) + ", column " + std::to_string(column);
  }
  return r;
}

}  // namespace devcore
