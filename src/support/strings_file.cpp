#include "support/strings_file.h"

#include <cstdint>
#include <fstream>
#include <iterator>

namespace orvanta {
namespace {

// Picks 1 to 4 UTF-8 bytes by range; e.g. 0xE9 is below 0x800, so it becomes 0xC0|(0xE9>>6) = 0xC3
// and then 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;  // UTF-8 byte order mark
  }

  StringsTable run() {
    StringsTable table;
    for (;;) {
      skipSpaceAndComments();
      if (atEnd()) break;
      // readEntry may have moved p_ past newlines before failing, so run rewinds here first; then
      // only the line the entry began on is dropped, and later lines are read again.
      const std::size_t entryStart = p_;
      std::string key;
      std::string value;
      if (readEntry(key, value)) {
        table.insert_or_assign(std::move(key), std::move(value));
      } else {
        // Drop the rest of the line the bad entry started on and go on with the next line.
        p_ = entryStart;
        skipPastLineEnd();
      }
    }
    return table;
  }

 private:
  bool atEnd() const { return p_ >= s_.size(); }
  char peek() const { return s_[p_]; }

  void skipSpaceAndComments() {
    while (!atEnd()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++p_;
      } else if (s_.compare(p_, 2, "//") == 0) {
        const auto end = s_.find('\n', p_);
        p_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (s_.compare(p_, 2, "/*") == 0) {
        const auto end = s_.find("*/", p_ + 2);
        p_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  void skipPastLineEnd() {
    const auto end = s_.find('\n', p_);
    p_ = end == std::string_view::npos ? s_.size() : end + 1;
  }

  bool expect(char c) {
    skipSpaceAndComments();
    if (atEnd() || peek() != c) return false;
    ++p_;
    return true;
  }

  bool readEntry(std::string& key, std::string& value) {
    // expect skips blanks before '=' and ';', but readQuoted does not, so the comma expression
    // skips them before the value. On a failure the partly filled key and value are thrown away by
    // run.
    return readQuoted(key) && expect('=') && (skipSpaceAndComments(), readQuoted(value)) &&
           expect(';');
  }

  // Four hex digits at p_; advances past them.
  std::optional<std::uint32_t> readHex4() {
    // Fewer than four characters left means the escape is cut off.
    if (s_.size() - p_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[p_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    p_ += 4;
    return v;
  }

  // A UTF-16 escape after its "\u"; a high surrogate must be followed by "\u" and a low one.
  bool readUnicodeEscape(std::string& out) {
    const auto first = readHex4();
    if (!first) return false;
    std::uint32_t cp = *first;
    // A lone low surrogate is malformed. A pair combines as, e.g., D83D DE00 → 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s_.size() - p_ < 2 || s_[p_] != '\\' || (s_[p_ + 1] != 'u' && s_[p_ + 1] != 'U')) {
        return false;
      }
      p_ += 2;
      const auto low = readHex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    appendUtf8(out, cp);
    return true;
  }

  // A quoted text at p_. A line break inside the quotes counts as malformed, so that one bad
  // line cannot swallow the entries after it.
  bool readQuoted(std::string& out) {
    if (atEnd() || peek() != '"') return false;
    ++p_;
    while (!atEnd()) {
      const char c = s_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\n') return false;
      if (c != '\\') {
        out.push_back(c);
        ++p_;
        continue;
      }
      // A backslash as the last character has nothing to escape.
      if (s_.size() - p_ < 2) return false;
      const char e = s_[p_ + 1];
      p_ += 2;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'u':
        case 'U':
          if (!readUnicodeEscape(out)) return false;
          break;
        default:
          return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

StringsTable parseStrings(std::string_view text) { return Parser(text).run(); }

std::optional<StringsTable> readStringsFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Only bad() is checked, since reading up to the end of the file is expected; a file with no
  // entries still gives an empty table, not nothing.
  if (in.bad()) return std::nullopt;
  return parseStrings(text);
}

}  // namespace orvanta
