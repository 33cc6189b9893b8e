/*
 * Reads and writes a JSON-like literal text for flutter::Value, and turns command-line words into
 * an argument map. Parser is a recursive descent over one string_view with a single offset. It
 * keeps the first error with that offset and stops at the first failure. formatValue prints values
 * recursively: null, bools, numbers, strings, lists and maps come out in the form the parser
 * reads, while byte and typed arrays print as bytes[..] or int32[..] forms it rejects. splitLine
 * cuts a command line into words, and argumentsFromWords turns key=value and key:=literal words
 * into a map.
 */
#include "tools/ctl/Literal.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

namespace ctl {
namespace {

using flutter::Value;
using platform::unexpected;

// A value with 65 or more enclosing lists or maps fails, so 64 levels of nesting still parse.
constexpr int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // The whole text must be one value, though trailing blanks are allowed. For example, "1 2" fails
  // with "unexpected text after the value at offset 2".
  platform::Expected<Value, std::string> parseAll() {
    Value value;
    if (!parseValue(value, 0))
      return unexpected(error_);
    skipBlanks();
    if (at_ != text_.size()) {
      fail("unexpected text after the value");
      return unexpected(error_);
    }
    return value;
  }

 private:
  // Only the first message is kept, so the later failures returned while the recursion unwinds
  // cannot overwrite the real cause. It always returns false, which lets callers write return
  // fail(...).
  bool fail(const std::string& what) {
    if (error_.empty())
      error_ = what + " at offset " + std::to_string(at_);
    return false;
  }

  void skipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool consume(char c) {
    skipBlanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // Does not skip blanks; parseValue has done that already. The character after the word must not
  // be alphanumeric, so "nullx" is rejected while "null," matches.
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w)
      return false;
    const size_t end = at_ + w.size();
    if (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) != 0)) {
      return false;
    }
    at_ = end;
    return true;
  }

  bool parseValue(Value& out, int depth) {
    if (depth > kMaxDepth)
      return fail("nesting too deep");
    skipBlanks();
    if (at_ >= text_.size())
      return fail("a value is missing");
    const char c = text_[at_];
    if (c == '"') {
      std::string text;
      if (!parseString(text))
        return false;
      out = Value(std::move(text));
      return true;
    }
    if (c == '[')
      return parseList(out, depth);
    if (c == '{')
      return parseMap(out, depth);
    // Only '-' or a digit starts a number, so "+1" and ".5" fall through to "not a literal".
    if (c == '-' || (c >= '0' && c <= '9'))
      return parseNumber(out);
    if (word("null")) {
      out = Value();
      return true;
    }
    if (word("true")) {
      out = Value(true);
      return true;
    }
    if (word("false")) {
      out = Value(false);
      return true;
    }
    return fail("not a literal (strings need double quotes)");
  }

  // A trailing comma fails: in "[1,]" the value after ',' starts at ']', which is not a literal.
  bool parseList(Value& out, int depth) {
    ++at_;  // [
    flutter::ValueList items;
    if (!consume(']')) {
      do {
        Value item;
        if (!parseValue(item, depth + 1))
          return false;
        items.push_back(std::move(item));
      } while (consume(','));
      if (!consume(']'))
        return fail("expected ',' or ']'");
    }
    out = Value(std::move(items));
    return true;
  }

  // Keys may be any value, not only strings. Entries keep their text order, and repeated keys are
  // not checked.
  bool parseMap(Value& out, int depth) {
    ++at_;  // {
    flutter::ValueMap entries;
    if (!consume('}')) {
      do {
        Value key;
        Value value;
        if (!parseValue(key, depth + 1))
          return false;
        if (!consume(':'))
          return fail("expected ':' after a map key");
        if (!parseValue(value, depth + 1))
          return false;
        entries.emplace_back(std::move(key), std::move(value));
      } while (consume(','));
      if (!consume('}'))
        return fail("expected ',' or '}'");
    }
    out = Value(std::move(entries));
    return true;
  }

  // The grammar is an optional '-', then digits, an optional fraction and an optional exponent.
  // Leading zeros are allowed, so "007" gives 7. A '.' or an exponent makes the number a double,
  // so "1e3" is 1000.0. On a conversion error at_ goes back to start so the message points at the
  // number. For example, "9223372036854775808" or "1e999" both fail.
  bool parseNumber(Value& out) {
    const size_t start = at_;
    bool isFloat = false;
    if (text_[at_] == '-')
      ++at_;
    auto digits = [&] {
      const size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
        ++at_;
      return at_ > from;
    };
    if (!digits())
      return fail("a number needs digits");
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      isFloat = true;
      if (!digits())
        return fail("a number needs digits after '.'");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      isFloat = true;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-'))
        ++at_;
      if (!digits())
        return fail("a number needs digits in its exponent");
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    if (isFloat) {
      double number = 0;
      auto [end, ec] = std::from_chars(first, last, number);
      if (ec != std::errc() || end != last || !std::isfinite(number)) {
        at_ = start;
        return fail("not a usable float");
      }
      out = Value(number);
    } else {
      int64_t number = 0;
      auto [end, ec] = std::from_chars(first, last, number);
      if (ec != std::errc() || end != last) {
        at_ = start;
        return fail("integer out of the 64-bit range");
      }
      out = Value(number);
    }
    return true;
  }

  // Checks length before the loop, so it never reads past the end. Digits build the unit from the
  // high end, for example "00e9" gives 0xE9.
  bool parseHex4(uint32_t& unit) {
    if (at_ + 4 > text_.size())
      return fail("\\u needs four hex digits");
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      unit <<= 4;
      if (h >= '0' && h <= '9') {
        unit |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        unit |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        unit |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return fail("\\u needs four hex digits");
      }
    }
    return true;
  }

  // Picks 1 to 4 bytes by range. For example, 0xE9 is below 0x800 and becomes 0xC3 0xA9: (0xE9 >>
  // 6) = 3 gives 0xC3, and 0xE9 & 0x3F = 0x29 gives 0xA9.
  static void appendUtf8(std::string& out, uint32_t code) {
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

  // Characters other than backslash and quote are copied as they are, including control characters
  // and UTF-8 bytes. Only escapes are decoded.
  bool parseString(std::string& out) {
    ++at_;  // opening quote
    for (;;) {
      if (at_ >= text_.size())
        return fail("unterminated string");
      const char c = text_[at_++];
      if (c == '"')
        return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size())
        return fail("unterminated string");
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t unit = 0;
          if (!parseHex4(unit))
            return false;
          if (unit >= 0xD800 && unit < 0xDC00) {
            uint32_t low = 0;
            if (text_.substr(at_, 2) != "\\u")
              return fail("a lone surrogate in \\u");
            at_ += 2;
            if (!parseHex4(low))
              return false;
            if (low < 0xDC00 || low >= 0xE000)
              return fail("a lone surrogate in \\u");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit < 0xE000) {
            return fail("a lone surrogate in \\u");
          }
          appendUtf8(out, unit);
          break;
        }
        default:
          return fail(std::string("unknown escape \\") + e);
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string error_;
};

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// to_chars without a precision gives the shortest text that reads back as the same double. If it
// fails, the text stays empty. A finite value with no '.', 'e' or 'E' gets ".0", so 3.0 prints as
// "3.0" while 1e20 keeps its exponent form.
void appendNumber(std::string& out, double number) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), number);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // Keep floats recognisable as floats when read back.
  if (std::isfinite(number) && text.find_first_of(".eE") == std::string::npos)
    text += ".0";
  out += text;
}

// Prints the name and then a bracketed list, for example int32[1, 2]. Floating elements go through
// appendNumber, so 1.0f prints as 1.0.
template <class T>
void appendArray(std::string& out, std::string_view name, const std::vector<T>& items) {
  out += name;
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      out += ", ";
    if constexpr (std::is_floating_point_v<T>) {
      appendNumber(out, static_cast<double>(items[i]));
    } else {
      out += std::to_string(items[i]);
    }
  }
  out += ']';
}

// Bytes print as space-separated lowercase hex pairs, for example {0x0a, 0xff} gives bytes[0a ff].
// Map entries print in their stored order.
void append(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          appendNumber(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendQuoted(out, v);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          out += "bytes[";
          static constexpr char kHex[] = "0123456789abcdef";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0)
              out += ' ';
            out += kHex[v[i] >> 4];
            out += kHex[v[i] & 15];
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
          appendArray(out, "int32", v);
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          appendArray(out, "int64", v);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          appendArray(out, "float64", v);
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          appendArray(out, "float32", v);
        } else if constexpr (std::is_same_v<T, flutter::ValueList>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0)
              out += ", ";
            append(out, v[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, flutter::ValueMap>) {
          out += '{';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0)
              out += ", ";
            append(out, v[i].first);
            out += ": ";
            append(out, v[i].second);
          }
          out += '}';
        }
      },
      value.storage());
}

}  // namespace

platform::Expected<Value, std::string> parseLiteral(std::string_view text) {
  return Parser(text).parseAll();
}

std::string formatValue(const Value& value) {
  std::string out;
  append(out, value);
  return out;
}

// Only a top-level string loses its quotes; strings inside lists or maps are still quoted by
// formatValue.
std::string formatPlain(const Value& value) {
  if (const auto* text = value.getIf<std::string>())
    return *text;
  return formatValue(value);
}

// No words give null, not an empty map. Each word splits at its first '=', so "a=b=c" has key a
// and value "b=c". For example, ["a:=1", "b=x"] gives {"a": 1, "b": "x"}. With kInteractive, b="x
// y" is unescaped to the string x y; with any other syntax it keeps its quotes. Keys are compared
// as text, so "a=1 a:=2" is rejected.
platform::Expected<Value, std::string> argumentsFromWords(const std::vector<std::string>& words,
                                                          WordSyntax syntax) {
  if (words.empty())
    return Value();
  flutter::ValueMap entries;
  std::set<std::string, std::less<>> seen;
  for (const std::string& word : words) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) {
      return unexpected("\"" + word + "\" is not key=value, key:=literal or key:=null");
    }
    // A ':' just before the first '=' marks a literal, and that ':' is dropped from the key.
    const bool isLiteral = equals > 0 && word[equals - 1] == ':';
    std::string key = word.substr(0, isLiteral ? equals - 1 : equals);
    const std::string_view text = std::string_view(word).substr(equals + 1);
    if (!seen.insert(key).second)
      return unexpected("the key \"" + key + "\" is given twice");
    Value value;
    if (isLiteral || (syntax == WordSyntax::kInteractive && text.size() >= 2 &&
                      text.front() == '"' && text.back() == '"')) {
      auto literal = parseLiteral(text);
      if (!literal)
        return unexpected("the value of \"" + key + "\": " + literal.error());
      if (!isLiteral && literal->getIf<std::string>() == nullptr) {
        return unexpected("the value of \"" + key + "\" is not a string");
      }
      value = std::move(*literal);
    } else {
      value = Value(std::string(text));
    }
    entries.emplace_back(Value(std::move(key)), std::move(value));
  }
  return Value(std::move(entries));
}

// Splits on blanks only at bracket depth 0 and outside strings; quotes and brackets stay in the
// word. Inside a string a backslash copies the next character, so \" does not close it. For
// example, a:=[1, 2] b="x y" gives two words. A ']' or '}' with no opener is kept as a plain
// character.
platform::Expected<std::vector<std::string>, std::string> splitLine(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  bool inWord = false;
  bool inString = false;
  int depth = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (inString) {
      current += c;
      if (c == '\\' && i + 1 < line.size()) {
        current += line[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if ((c == ' ' || c == '\t' || c == '\r' || c == '\n') && depth == 0) {
      if (inWord)
        words.push_back(std::exchange(current, {}));
      inWord = false;
      continue;
    }
    inWord = true;
    current += c;
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  if (inString)
    return unexpected(std::string("unterminated string"));
  if (depth > 0)
    return unexpected(std::string("unterminated list or map"));
  if (inWord)
    words.push_back(std::move(current));
  return words;
}

}  // namespace ctl
