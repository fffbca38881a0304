/*
 * Parses a window description's text into a tree of ObjectDescription nodes by recursive descent.
 * Parser keeps a view of the text, a read position and a line counter. Each reader skips
 * whitespace and // comments, then consumes what it recognises and moves pos_ forward.
 * parse_object reads a header, then properties and nested objects until 'end', recursing for each
 * child. Any error throws std::runtime_error naming the current line.
 */
#include "ui/form_description.h"

#include <cctype>
#include <stdexcept>

namespace ui {
namespace {

// Encodes one code point as UTF-8 in one to four bytes, chosen by its range; 233 (0xE9) is below
// 0x800 and becomes the two bytes 0xC3 0xA9. The codes string_value passes never exceed 0x10FFFF,
// which is the largest value a surrogate pair can produce.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::unique_ptr<ObjectDescription> parse() {
    skip_space();
    auto root = parse_object();
    skip_space();
    // Only whitespace and // comments may follow the root object's 'end'; a second top-level
    // object is an error.
    if (pos_ != text_.size()) fail("text after the last 'end'");
    return root;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("window description, line " + std::to_string(line_) + ": " + what);
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  // Each newline is counted into line_ so that errors report the current line. A // comment is
  // skipped up to its newline but not past it, so the next pass still counts that newline.
  void skip_space() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        while (!at_end() && text_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  static bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

  // A name starts with a letter or underscore and may continue with letters, digits, underscores
  // and dots, so a dotted property such as Font.Name comes back as one name.
  std::string identifier() {
    skip_space();
    const std::size_t start = pos_;
    if (at_end() || !(std::isalpha(static_cast<unsigned char>(peek())) || peek() == '_')) fail("name expected");
    while (!at_end() && (ident_char(peek()) || peek() == '.')) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  void expect(char c) {
    skip_space();
    if (peek() != c) fail(std::string("'") + c + "' expected");
    ++pos_;
  }

  // A string is a run of 'quoted' pieces ('' is a quote) and #NNN code units.
  std::string string_value() {
    std::string out;
    unsigned high_surrogate = 0;
    // Pieces must touch. 'a'#65 is one string, while 'a' #65 stops after 'a', and the object loop
    // then fails on '#' with "name expected".
    while (!at_end() && (peek() == '\'' || peek() == '#')) {
      if (peek() == '\'') {
        ++pos_;
        for (;;) {
          // A quoted piece may not span lines; a doubled quote inside it adds one quote character
          // and reading goes on.
          if (at_end() || peek() == '\n') fail("unterminated string");
          const char c = text_[pos_++];
          if (c == '\'') {
            if (peek() == '\'') {
              out += '\'';
              ++pos_;
              continue;
            }
            break;
          }
          out += c;
        }
      } else {
        ++pos_;
        unsigned code = 0;
        if (!std::isdigit(static_cast<unsigned char>(peek()))) fail("digits expected after '#'");
        while (std::isdigit(static_cast<unsigned char>(peek()))) {
          code = code * 10 + static_cast<unsigned>(peek() - '0');
          // The check runs after each digit, so code stays small and cannot overflow however many
          // digits follow.
          if (code > 0xFFFF) fail("character code out of range");
          ++pos_;
        }
        // A high surrogate is held until the next #code. For #55357#56832, (0xD83D-0xD800)<<10 is
        // 0xF400, 0xDE00-0xDC00 is 0x200, and adding 0x10000 gives 0x1F600, which is written as
        // four UTF-8 bytes.
        if (code >= 0xD800 && code < 0xDC00) {
          high_surrogate = code;
          continue;
        }
        if (code >= 0xDC00 && code < 0xE000) {
          if (high_surrogate == 0) fail("lone low surrogate");
          code = 0x10000 + ((high_surrogate - 0xD800) << 10) + (code - 0xDC00);
        } else if (high_surrogate != 0) {
          fail("lone high surrogate");
        }
        high_surrogate = 0;
        append_utf8(out, code);
      }
    }
    // A high surrogate with no code after it at the end of the string is an error.
    if (high_surrogate != 0) fail("lone high surrogate");
    return out;
  }

  PropertyValue value() {
    skip_space();
    PropertyValue v;
    const char c = peek();
    if (c == '\'' || c == '#') {
      v.kind = PropertyValue::Kind::String;
      v.text = string_value();
    } else if (c == '[') {
      ++pos_;
      v.kind = PropertyValue::Kind::Set;
      skip_space();
      // At the end of the text peek returns '\0', so an unclosed set fails in identifier or at the
      // ',' check instead of looping forever.
      while (peek() != ']') {
        v.set.push_back(identifier());
        skip_space();
        if (peek() == ',') {
          ++pos_;
        } else if (peek() != ']') {
          fail("',' or ']' expected");
        }
        skip_space();
      }
      ++pos_;
    } else if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) {
      v.kind = PropertyValue::Kind::Integer;
      const bool negative = c == '-';
      if (c == '-' || c == '+') ++pos_;
      if (!std::isdigit(static_cast<unsigned char>(peek()))) fail("number expected");
      long long n = 0;
      while (std::isdigit(static_cast<unsigned char>(peek()))) {
        n = n * 10 + (peek() - '0');
        if (n > 0x7FFFFFFF) fail("number out of range");
        ++pos_;
      }
      v.integer = negative ? -n : n;
    } else {
      // Anything else must be a name, such as an event handler's name; a stray character fails
      // here with "name expected".
      v.kind = PropertyValue::Kind::Identifier;
      v.text = identifier();
    }
    return v;
  }

  std::unique_ptr<ObjectDescription> parse_object() {
    skip_space();
    auto obj = std::make_unique<ObjectDescription>();
    // skip_space has already run, so this records the line of the 'object' keyword itself.
    obj->line = line_;
    if (identifier() != "object") fail("'object' expected");
    obj->name = identifier();
    expect(':');
    obj->class_name = identifier();
    for (;;) {
      skip_space();
      if (at_end()) fail("'end' missing for object " + obj->name);
      // Position and line are saved so that a nested 'object' can be un-read, letting
      // parse_object, which expects that keyword, read it again.
      const std::size_t mark = pos_;
      const int line = line_;
      const std::string word = identifier();
      if (word == "end") return obj;
      if (word == "object") {
        pos_ = mark;
        line_ = line;
        obj->children.push_back(parse_object());
        continue;
      }
      // Any other name starts a property and must be followed by '=' and a value. Properties and
      // children keep their order of appearance.
      Property p;
      p.name = word;
      p.line = line;
      expect('=');
      p.value = value();
      obj->properties.push_back(std::move(p));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

// The Parser lives only for this call, so text need only stay valid until it returns; the tree
// holds its own std::string copies of all names and strings.
std::unique_ptr<ObjectDescription> parse_form_description(std::string_view text) { return Parser(text).parse(); }

}  // namespace ui
