/*
 * Parses JSON into a flat tree and decodes that tree into bound C++ variables, with Go's error
 * texts. Scanner checks the bytes first and decides where the text ends; Builder then walks the
 * accepted text without checking syntax again, so it must not run on anything else. Nodes refer to
 * the text, the decoded strings and each other by offset or index into one Doc. A Document owns
 * that Doc, and a Value is a bare pointer with a node index, so it is usable just as long as the
 * Doc lives. Record matches object members to its bindings and writes through their pointers.
 */
#include "core/json.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace velto::json {

namespace detail {

// Offsets are kept instead of views because the pool and the vectors still grow while the tree is
// built. rawBegin and rawEnd delimit the value in the source text, quotes or brackets included.
struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::size_t rawBegin = 0, rawEnd = 0;
  std::size_t strOff = 0, strLen = 0;        // decoded String text, in pool
  std::size_t keyOff = 0, keyLen = 0;        // decoded member key, in pool
  std::size_t childBegin = 0, childCount = 0;  // into children
};

// Each container's children are a contiguous run of node indices in children, and node 0 is the
// root.
struct Doc {
  std::string text;
  std::string pool;
  std::vector<Node> nodes;
  std::vector<std::size_t> children;

  static Value value(const Doc* d, std::size_t node) { return Value(d, node); }
  static Document document(std::shared_ptr<const Doc> d) {
    Document doc;
    doc.doc_ = std::move(d);
    return doc;
  }
  static const Doc* of(const Document& d) { return d.doc_.get(); }
};

}  // namespace detail

namespace {

using detail::Doc;
using detail::Node;

// Go refuses deeper nesting with "exceeded max depth"; it also bounds our stacks.
constexpr std::size_t maxNestingDepth = 10000;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Writes one code point as UTF-8, six bits per continuation byte: U+00E9 becomes C3 A9. Surrogates
// are not filtered here; unquote() replaces unpaired ones before calling.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Go's quoteChar: the offending byte as a rune, in single quotes with
// strconv.Quote's escapes (so byte 0xC3 shows as 'Ã', as Go prints it).
std::string quoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  static constexpr char hex[] = "0123456789abcdef";
  std::string s = "'";
  switch (c) {
    case '\\': s += R"(\\)"; break;
    case '\a': s += R"(\a)"; break;
    case '\b': s += R"(\b)"; break;
    case '\f': s += R"(\f)"; break;
    case '\n': s += R"(\n)"; break;
    case '\r': s += R"(\r)"; break;
    case '\t': s += R"(\t)"; break;
    case '\v': s += R"(\v)"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        // Two hex digits, high half first: byte 0x01 shows as '\x01'.
        s += "\\x";
        s += hex[c >> 4];
        s += hex[c & 0xF];
      } else if ((c >= 0x80 && c < 0xA0) || c == 0xA0 || c == 0xAD) {
        // Not printable in Go's sense: C1 controls, no-break space, soft hyphen.
        s += "\\u00";
        s += hex[c >> 4];
        s += hex[c & 0xF];
      } else {
        appendRune(s, c);
      }
  }
  s += '\'';
  return s;
}

// Go's encoding/json scanner, step for step, so that every syntax error
// carries the text (and the offending byte) Go reports.
class Scanner {
 public:
  enum Op {
    Continue,
    BeginLiteral,
    BeginObject,
    ObjectKey,
    ObjectValue,
    EndObject,
    BeginArray,
    ArrayValue,
    EndArray,
    SkipSpace,
    End,
    Fail,
  };

  // Set once the outermost value has closed. It says nothing about errors, since a stray byte
  // after the value leaves it true and fills err.
  bool endTop = false;
  std::string err;

  // Takes one byte and moves the state machine on. The state tells what may come next inside a
  // token; the parse_ stack tells which container surrounds it. A number has no closing byte of
  // its own, so the byte after it is handed on to endValue().
  Op step(unsigned char c) {
    switch (st_) {
      case St::BeginValueOrEmpty:
        if (isSpace(c)) return SkipSpace;
        // This state exists just after '[', which is how "[]" passes while "[1,]" fails: after a
        // comma the state is BeginValue, where ']' is an error.
        if (c == ']') return endValue(c);
        return beginValue(c);
      case St::BeginValue:
        return beginValue(c);
      case St::BeginStringOrEmpty:
        if (isSpace(c)) return SkipSpace;
        if (c == '}') {
          // An empty object is still waiting for a key, and endValue() accepts '}' only after a
          // value, so the stack entry is switched first. After a comma the state is BeginString,
          // so "{"a":1,}" is refused.
          parse_.back() = ParseObjectValue;
          return endValue(c);
        }
        return beginString(c);
      case St::BeginString:
        return beginString(c);
      case St::EndValue:
        return endValue(c);
      case St::EndTop:
        return endTopStep(c);
      case St::InString:
        if (c == '"') {
          st_ = St::EndValue;
          return Continue;
        }
        if (c == '\\') {
          st_ = St::InStringEsc;
          return Continue;
        }
        // Raw control bytes are refused, but bytes from 0x80 up pass without a UTF-8 check;
        // unquote() replaces the invalid ones later.
        if (c < 0x20) return error(c, "in string literal");
        return Continue;
      case St::InStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            st_ = St::InString;
            return Continue;
          case 'u':
            st_ = St::EscU;
            return Continue;
          default:
            return error(c, "in string escape code");
        }
      case St::EscU:
      case St::EscU1:
      case St::EscU12:
      case St::EscU123:
        if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
        // The four states count the hex digits; the fourth returns to the ordinary string state.
        st_ = st_ == St::EscU ? St::EscU1 : st_ == St::EscU1 ? St::EscU12 : st_ == St::EscU12 ? St::EscU123 : St::InString;
        return Continue;
      case St::Neg:
        if (c == '0') {
          st_ = St::Zero;
          return Continue;
        }
        if (c >= '1' && c <= '9') {
          st_ = St::One;
          return Continue;
        }
        return error(c, "in numeric literal");
      case St::One:
        if (isDigit(c)) return Continue;
        return zero(c);
      case St::Zero:
        // No digit may follow a leading zero: in "01" the 1 goes to endValue() and is reported as
        // coming after the top-level value.
        return zero(c);
      case St::Dot:
        if (isDigit(c)) {
          st_ = St::Dot0;
          return Continue;
        }
        return error(c, "after decimal point in numeric literal");
      case St::Dot0:
        if (isDigit(c)) return Continue;
        if (c == 'e' || c == 'E') {
          st_ = St::E;
          return Continue;
        }
        return endValue(c);
      case St::E:
        if (c == '+' || c == '-') {
          st_ = St::ESign;
          return Continue;
        }
        return eSign(c);
      case St::ESign:
        return eSign(c);
      case St::E0:
        if (isDigit(c)) return Continue;
        return endValue(c);
      case St::T: return literal(c, 'r', St::Tr, "in literal true (expecting 'r')");
      case St::Tr: return literal(c, 'u', St::Tru, "in literal true (expecting 'u')");
      case St::Tru: return literal(c, 'e', St::EndValue, "in literal true (expecting 'e')");
      case St::F: return literal(c, 'a', St::Fa, "in literal false (expecting 'a')");
      case St::Fa: return literal(c, 'l', St::Fal, "in literal false (expecting 'l')");
      case St::Fal: return literal(c, 's', St::Fals, "in literal false (expecting 's')");
      case St::Fals: return literal(c, 'e', St::EndValue, "in literal false (expecting 'e')");
      case St::N: return literal(c, 'u', St::Nu, "in literal null (expecting 'u')");
      case St::Nu: return literal(c, 'l', St::Nul, "in literal null (expecting 'l')");
      case St::Nul: return literal(c, 'l', St::EndValue, "in literal null (expecting 'l')");
      case St::Error:
        return Fail;
    }
    return Fail;
  }

  // The end of the input: a value still open is completed with a blank, so a
  // truncated number or literal reports that blank as Go does.
  Op eof() {
    // The error is tested before endTop because endTopStep() reports End even for a bad byte. In
    // "1 x" the x is the last byte, so no later step would return Fail and the error shows up
    // here.
    if (!err.empty()) return Fail;
    if (endTop) return End;
    // The blank closes a number such as "12", makes "tru" fail at the missing letter, and is
    // merely skipped in "[1", which then gets the general message below.
    step(' ');
    if (endTop) return End;
    if (err.empty()) err = "unexpected end of JSON input";
    return Fail;
  }

  // What the stream decoder does after a closing bracket: it invents a blank
  // to learn whether the top-level value has ended.
  Op endValueWithSpace() { return endValue(' '); }

 private:
  enum class St {
    BeginValue, BeginValueOrEmpty, BeginStringOrEmpty, BeginString, EndValue, EndTop,
    InString, InStringEsc, EscU, EscU1, EscU12, EscU123,
    Neg, One, Zero, Dot, Dot0, E, ESign, E0,
    T, Tr, Tru, F, Fa, Fal, Fals, N, Nu, Nul, Error,
  };
  // What the innermost open container is waiting for. A key string and a value string end in the
  // same state, and this entry tells them apart.
  enum : std::uint8_t { ParseObjectKey, ParseObjectValue, ParseArrayValue };

  // The Error state has no way out, so each later step() fails and the first message is kept.
  Op error(unsigned char c, std::string_view context) {
    st_ = St::Error;
    err = "invalid character ";
    err += quoteChar(c);
    err += ' ';
    err += context;
    return Fail;
  }

  // Callers set the next state before the push, so that error() can overwrite it when the nesting
  // is too deep. Depth 10000 is accepted and 10001 is not.
  Op push(unsigned char c, std::uint8_t ps, Op success) {
    parse_.push_back(ps);
    if (parse_.size() <= maxNestingDepth) return success;
    return error(c, "exceeded max depth");
  }

  // Closing the last container ends the whole text; otherwise the parent treats the closed
  // container as one finished value.
  void pop() {
    parse_.pop_back();
    if (parse_.empty()) {
      st_ = St::EndTop;
      endTop = true;
    } else {
      st_ = St::EndValue;
    }
  }

  Op beginValue(unsigned char c) {
    if (isSpace(c)) return SkipSpace;
    switch (c) {
      case '{': st_ = St::BeginStringOrEmpty; return push(c, ParseObjectKey, BeginObject);
      case '[': st_ = St::BeginValueOrEmpty; return push(c, ParseArrayValue, BeginArray);
      case '"': st_ = St::InString; return BeginLiteral;
      case '-': st_ = St::Neg; return BeginLiteral;
      case '0': st_ = St::Zero; return BeginLiteral;
      case 't': st_ = St::T; return BeginLiteral;
      case 'f': st_ = St::F; return BeginLiteral;
      case 'n': st_ = St::N; return BeginLiteral;
      default: break;
    }
    if (c >= '1' && c <= '9') {
      st_ = St::One;
      return BeginLiteral;
    }
    return error(c, "looking for beginning of value");
  }

  Op beginString(unsigned char c) {
    if (isSpace(c)) return SkipSpace;
    if (c == '"') {
      st_ = St::InString;
      return BeginLiteral;
    }
    return error(c, "looking for beginning of object key string");
  }

  // Handles the byte after a finished value. With no container open, that value was a top-level
  // scalar and c lies already behind it. Otherwise the stack top decides which separator or
  // bracket is allowed.
  Op endValue(unsigned char c) {
    if (parse_.empty()) {
      st_ = St::EndTop;
      endTop = true;
      return endTopStep(c);
    }
    if (isSpace(c)) {
      st_ = St::EndValue;
      return SkipSpace;
    }
    switch (parse_.back()) {
      case ParseObjectKey:
        if (c == ':') {
          // The entry changes from key to value here and back at the comma, so a second colon or a
          // missing one is caught.
          parse_.back() = ParseObjectValue;
          st_ = St::BeginValue;
          return ObjectKey;
        }
        return error(c, "after object key");
      case ParseObjectValue:
        if (c == ',') {
          parse_.back() = ParseObjectKey;
          st_ = St::BeginString;
          return ObjectValue;
        }
        if (c == '}') {
          pop();
          return EndObject;
        }
        return error(c, "after object key:value pair");
      default:
        if (c == ',') {
          st_ = St::BeginValue;
          return ArrayValue;
        }
        if (c == ']') {
          pop();
          return EndArray;
        }
        return error(c, "after array element");
    }
  }

  // Go records the error but still reports the end of the value here.
  Op endTopStep(unsigned char c) {
    if (!isSpace(c)) error(c, "after top-level value");
    return End;
  }

  // Common to a lone zero and to longer integers: after the integer part, a fraction, an exponent
  // or the end of the number may follow.
  Op zero(unsigned char c) {
    if (c == '.') {
      st_ = St::Dot;
      return Continue;
    }
    if (c == 'e' || c == 'E') {
      st_ = St::E;
      return Continue;
    }
    return endValue(c);
  }

  // At least one digit is required, with or without a sign, so "1e" and "1e+" are errors.
  Op eSign(unsigned char c) {
    if (isDigit(c)) {
      st_ = St::E0;
      return Continue;
    }
    return error(c, "in exponent of numeric literal");
  }

  Op literal(unsigned char c, char want, St next, std::string_view context) {
    if (c == static_cast<unsigned char>(want)) {
      st_ = next;
      return Continue;
    }
    return error(c, context);
  }

  St st_ = St::BeginValue;
  std::vector<std::uint8_t> parse_;
};

int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The four hex digits of a \u escape at s[i] ("\uXXXX"), or -1.
long getu4(std::string_view s, std::size_t i) {
  // Returning -1 for anything but a complete escape lets unquote() probe the bytes after a high
  // surrogate without knowing what is there, even at the end of the string.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long r = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (!isHex(c)) return -1;
    r = r * 16 + hexValue(c);
  }
  return r;
}

// Decodes the body of a valid string literal (between the quotes) the way
// Go's unquote does: invalid UTF-8 and unpaired surrogates become U+FFFD.
void unquote(std::string_view s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // A backslash is followed by at least one more byte, because the scanner has accepted the
      // literal.
      const char e = s[i + 1];
      switch (e) {
        case 'b': out.push_back('\b'); i += 2; continue;
        case 'f': out.push_back('\f'); i += 2; continue;
        case 'n': out.push_back('\n'); i += 2; continue;
        case 'r': out.push_back('\r'); i += 2; continue;
        case 't': out.push_back('\t'); i += 2; continue;
        case 'u': break;
        // The quote, the backslash and the slash stand for themselves.
        default: out.push_back(e); i += 2; continue;
      }
      auto r = static_cast<char32_t>(getu4(s, i));
      i += 6;
      if (r >= 0xD800 && r < 0xE000) {
        const long r2 = getu4(s, i);
        if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is
          // U+1F600.
          appendRune(out, 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00));
          i += 6;
          continue;
        }
        r = 0xFFFD;
      }
      appendRune(out, r);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // One byte is skipped per replacement, so a sequence cut off after two bytes, such as E2 82
      // at the end, yields two U+FFFD.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

// Builds the tree over text that the scanner has accepted.
class Builder {
 public:
  explicit Builder(Doc& d) : d_(d) {}

  // Uses its own stack in place of recursion, so deep nesting costs heap and not call stack. Each
  // round either closes the innermost container or reads one child of it. A scalar root leaves the
  // stack empty and the loop does not run.
  void build() {
    const std::string_view t = d_.text;
    value(t, false);
    while (!stack_.empty()) {
      skipSpace(t);
      Frame& f = stack_.back();
      const char c = t[i_];
      if (c == '}' || c == ']') {
        Node& n = d_.nodes[f.node];
        n.rawEnd = i_ + 1;
        // The children are moved out of pending_ when their container closes, which keeps each run
        // contiguous although inner containers come in between. In [1,[2,3]] the inner list closes
        // first and stores nodes 3, 4; the outer one then stores 1, 2 from position 2.
        n.childBegin = d_.children.size();
        n.childCount = pending_.size() - f.base;
        d_.children.insert(d_.children.end(), pending_.begin() + static_cast<std::ptrdiff_t>(f.base), pending_.end());
        pending_.resize(f.base);
        stack_.pop_back();
        ++i_;
        continue;
      }
      if (!f.first) {
        ++i_;  // ','
        skipSpace(t);
      }
      // This must be written before value() is called, since value() may push onto stack_ and
      // leave f dangling.
      f.first = false;
      if (f.object) {
        const std::size_t begin = i_;
        skipString(t);
        // The decoded key goes into the pool now, and its place is remembered until value() copies
        // it into the member's node. The text passed to unquote() leaves out both quotes.
        keyOff_ = d_.pool.size();
        unquote(t.substr(begin + 1, i_ - begin - 2), d_.pool);
        keyLen_ = d_.pool.size() - keyOff_;
        skipSpace(t);
        ++i_;  // ':'
        value(t, true);
      } else {
        value(t, false);
      }
    }
  }

 private:
  // base is the size of pending_ when the container opened; the entries from there on are its
  // direct children. first tells whether a comma has to be skipped before the next child.
  struct Frame {
    std::size_t node;
    std::size_t base;
    bool object;
    bool first;
  };

  void skipSpace(std::string_view t) {
    while (i_ < t.size() && isSpace(static_cast<unsigned char>(t[i_]))) ++i_;
  }

  // Moves past a string literal starting at its opening quote.
  void skipString(std::string_view t) {
    // The loop below steps over a backslash together with the byte after it, so an escaped quote
    // does not end the string.
    ++i_;
    while (t[i_] != '"') i_ += t[i_] == '\\' ? 2 : 1;
    ++i_;
  }

  // Reads a scalar completely, but only opens a container; build() reads its children and fills in
  // rawEnd and the child range on closing. The node's index is reserved first, so a parent comes
  // before its children and the root is node 0.
  void value(std::string_view t, bool member) {
    skipSpace(t);
    const std::size_t idx = d_.nodes.size();
    d_.nodes.emplace_back();
    if (!stack_.empty()) pending_.push_back(idx);
    Node n;
    if (member) {
      n.keyOff = keyOff_;
      n.keyLen = keyLen_;
    }
    n.rawBegin = i_;
    const char c = t[i_];
    switch (c) {
      case '{':
      case '[':
        n.kind = c == '{' ? Kind::Object : Kind::Array;
        d_.nodes[idx] = n;
        // base is taken after the container's own index went into pending_, so that index stays
        // with the parent.
        stack_.push_back(Frame{idx, pending_.size(), c == '{', true});
        ++i_;
        return;
      case '"':
        n.kind = Kind::String;
        skipString(t);
        n.strOff = d_.pool.size();
        unquote(t.substr(n.rawBegin + 1, i_ - n.rawBegin - 2), d_.pool);
        n.strLen = d_.pool.size() - n.strOff;
        break;
      case 't':
        n.kind = Kind::Bool;
        n.boolean = true;
        i_ += 4;
        break;
      case 'f':
        n.kind = Kind::Bool;
        i_ += 5;
        break;
      case 'n':
        n.kind = Kind::Null;
        i_ += 4;
        break;
      default:
        n.kind = Kind::Number;
        // Collecting the bytes a number can contain is enough, because the scanner has already
        // checked their order.
        while (i_ < t.size()) {
          const char d = t[i_];
          if (!(isDigit(static_cast<unsigned char>(d)) || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E')) break;
          ++i_;
        }
        break;
    }
    n.rawEnd = i_;
    d_.nodes[idx] = n;
  }

  Doc& d_;
  std::size_t i_ = 0;
  std::vector<Frame> stack_;
  std::vector<std::size_t> pending_;
  std::size_t keyOff_ = 0, keyLen_ = 0;
};

// The first value's length (Go's Decoder.readValue), or its error.
Result<std::size_t> firstValueLength(std::string_view input) {
  // Gives the number of bytes up to the end of the first value, leading blanks included. A scalar
  // is ended by the byte after it: "12 34" reports End at index 2, which is the length. What
  // follows the value is not judged, so "12x" also gives 2.
  Scanner s;
  for (std::size_t i = 0; i < input.size(); ++i) {
    switch (s.step(static_cast<unsigned char>(input[i]))) {
      case Scanner::End:
        return i;
      case Scanner::EndObject:
      case Scanner::EndArray:
        // A closing bracket ends the value without waiting for another byte, so "{}" followed by
        // anything gives 2. For an inner container the invented blank is skipped and scanning goes
        // on.
        if (s.endValueWithSpace() == Scanner::End) return i + 1;
        break;
      case Scanner::Fail:
        return Error::make(s.err);
      default:
        break;
    }
  }
  // A number that runs to the end of the input is completed by this blank.
  if (s.step(' ') == Scanner::End) return input.size();
  // Separates a value that was cut off from input that is empty or blank; a caller reading a
  // stream can take the latter, by its error kind, as the normal end.
  for (const char c : input) {
    if (!isSpace(static_cast<unsigned char>(c))) return Error::make("unexpected EOF");
  }
  return Error::make("EOF", ErrorKind::EndOfStream);
}

Error checkValid(std::string_view input) {
  Scanner s;
  for (const char c : input) {
    if (s.step(static_cast<unsigned char>(c)) == Scanner::Fail) return Error::make(s.err);
  }
  if (s.eof() == Scanner::Fail) return Error::make(s.err);
  return {};
}

}  // namespace

// Gives 0 for a malformed or cut-off sequence; i must lie inside s. The narrowed range of the
// second byte refuses overlong forms after E0 and F0, surrogates after ED, and code points above
// U+10FFFF after F4.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t n = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

// ---- Value ----

Kind Value::kind() const noexcept { return doc_ ? doc_->nodes[node_].kind : Kind::Null; }

// This is the source spelling: a string keeps its quotes and escapes, and a container keeps its
// inner blanks.
std::string_view Value::raw() const noexcept {
  if (!doc_) return {};
  const Node& n = doc_->nodes[node_];
  return std::string_view(doc_->text).substr(n.rawBegin, n.rawEnd - n.rawBegin);
}

bool Value::boolean() const noexcept { return doc_ && doc_->nodes[node_].boolean; }

std::string_view Value::number() const noexcept { return kind() == Kind::Number ? raw() : std::string_view(); }

// A value that is not a string and an empty string both give an empty view; kind() tells them
// apart.
std::string_view Value::str() const noexcept {
  if (kind() != Kind::String) return {};
  const Node& n = doc_->nodes[node_];
  return std::string_view(doc_->pool).substr(n.strOff, n.strLen);
}

std::size_t Value::size() const noexcept {
  const Kind k = kind();
  return k == Kind::Array || k == Kind::Object ? doc_->nodes[node_].childCount : 0;
}

Value Value::at(std::size_t i) const noexcept {
  if (i >= size()) return {};
  return Value(doc_, doc_->children[doc_->nodes[node_].childBegin + i]);
}

std::string_view Value::keyAt(std::size_t i) const noexcept {
  if (kind() != Kind::Object || i >= size()) return {};
  const Node& n = doc_->nodes[doc_->children[doc_->nodes[node_].childBegin + i]];
  return std::string_view(doc_->pool).substr(n.keyOff, n.keyLen);
}

// Searches from the end so that the last duplicate wins: {"a":1,"a":2} gives 2. A missing key and
// an explicit null both have kind Null, but only the explicit one has raw text.
Value Value::find(std::string_view key) const noexcept {
  if (kind() != Kind::Object) return {};
  for (std::size_t i = size(); i-- > 0;) {
    if (keyAt(i) == key) return at(i);
  }
  return {};
}

Value Document::root() const noexcept {
  if (!doc_) return {};
  return detail::Doc::value(doc_.get(), 0);
}

// Validates first and builds afterwards, and copies the accepted bytes, so the caller's buffer may
// go away once this returns. In any mode but Whole, what follows the first value is left out of
// the copy.
Result<Document> parse(std::string_view input, Mode mode) {
  std::size_t end = input.size();
  if (mode == Mode::Whole) {
    if (Error e = checkValid(input)) return e;
  } else {
    auto n = firstValueLength(input);
    if (!n) return n.error();
    end = *n;
  }
  auto d = std::make_shared<Doc>();
  d->text.assign(input.substr(0, end));
  Builder(*d).build();
  return detail::Doc::document(std::move(d));
}

// ---- Numbers ----

bool toUint64(std::string_view lit, std::uint64_t& out) noexcept {
  if (lit.empty()) return false;
  std::uint64_t v = 0;
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v, 10);
  // The whole literal must be used up, which refuses "1.0" and "1e3" even though their values are
  // integers. out is untouched on failure.
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) return false;
  out = v;
  return true;
}

bool toInt64(std::string_view lit, std::int64_t& out) noexcept {
  const bool neg = !lit.empty() && lit[0] == '-';
  std::uint64_t u = 0;
  if (!toUint64(neg ? lit.substr(1) : lit, u)) return false;
  constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    if (u > limit + 1) return false;
    // The magnitude 9223372036854775808 has no positive counterpart in 64 signed bits, so it is
    // mapped to the minimum directly instead of being negated.
    out = u == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
  } else {
    if (u > limit) return false;
    out = static_cast<std::int64_t>(u);
  }
  return true;
}

bool toDouble(std::string_view lit, double& out) noexcept {
  double v = 0;
  const char* first = lit.data();
  const char* last = lit.data() + lit.size();
  const auto r = std::from_chars(first, last, v);
  // The whole literal must be consumed, also when the value is out of range; an empty or partly
  // numeric text fails before out is written.
  if (r.ptr != last) return false;
  if (r.ec == std::errc()) {
    out = v;
    return true;
  }
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: too large fails like Go's ParseFloat, too small is zero.
  const bool neg = *first == '-';
  const char* p = neg ? first + 1 : first;
  // from_chars does not say here whether the value was too large or too small, so a rough decimal
  // exponent is worked out. Its sign is enough, as such values lie hundreds of powers of ten from
  // 1: "1e400" gives 400 and fails, "1e-400" gives -400 and becomes zero.
  long long exp10 = 0;
  bool seenNonZero = false;
  bool afterPoint = false;
  for (; p < last && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      afterPoint = true;
    } else if (!seenNonZero) {
      if (*p != '0') {
        seenNonZero = true;
        if (afterPoint) ++exp10;
      } else if (afterPoint) {
        --exp10;
      }
    } else if (!afterPoint) {
      ++exp10;
    }
  }
  if (p < last) {
    long long e = 0;
    bool eneg = false;
    ++p;
    if (*p == '+' || *p == '-') eneg = *p++ == '-';
    // Stopping once e reaches 100000000 keeps a very long exponent from overflowing; the sign of
    // the result is settled by then.
    for (; p < last && e < 100000000; ++p) e = e * 10 + (*p - '0');
    exp10 += eneg ? -e : e;
  }
  if (exp10 > 0) return false;
  out = neg ? -0.0 : 0.0;
  return true;
}

// ---- Records ----

std::string_view kindName(Kind k) noexcept {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "";
}

// An empty context means the value is the top-level one, for which there is no field to name.
Error typeError(std::string_view what, std::string_view goType, const FieldContext& ctx) {
  if (ctx.structName.empty() && ctx.fieldPath.empty()) {
    return errorf("json: cannot unmarshal {} into Go value of type {}", what, goType);
  }
  return errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what, ctx.structName,
                ctx.fieldPath, goType);
}

namespace {

// Go's case folding for a key against an ASCII field name: ASCII letters
// without regard to case, and the Kelvin sign and long s, which fold to k and s.
bool equalFoldKey(std::string_view key, std::string_view name) {
  // Two positions are needed because one letter of the name may match two or three bytes of the
  // key: a Kelvin sign followed by "ey" matches "key".
  std::size_t i = 0, j = 0;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  while (i < key.size() && j < name.size()) {
    const auto c = static_cast<unsigned char>(key[i]);
    const auto want = lower(static_cast<unsigned char>(name[j]));
    if (c < 0x80) {
      if (lower(c) != want) return false;
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      if (want != 'k') return false;
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      if (want != 's') return false;
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  // Both texts must be used up, or a mere prefix would match.
  return i == key.size() && j == name.size();
}

// Keeps what follows the last dot, so "json.RawMessage" becomes "RawMessage"; a name without a dot
// is returned whole.
std::string_view shortTypeName(std::string_view goType) {
  const auto dot = goType.rfind('.');
  return dot == std::string_view::npos ? goType : goType.substr(dot + 1);
}

}  // namespace

// Ties a member name to one target. dst is not owned and its real type must agree with type,
// because decode() casts it back; the target must therefore outlive each decode. nested is set for
// Type::Nested and fn for Type::Custom.
struct Record::Binding {
  enum class Type { String, Int32, Int64, Bool, Double, Raw, Nested, Custom };
  std::string name;
  Type type;
  void* dst = nullptr;
  std::string goType;
  std::shared_ptr<const Record> nested;
  FieldDecoder fn;
  bool decodeNull = false;

  Error decode(const Value& v, const FieldContext& ctx) const {
    const Kind k = v.kind();
    // Handled ahead of the null checks, so an explicit null is stored as the text "null" and not
    // skipped.
    if (type == Type::Raw) {
      *static_cast<std::string*>(dst) = std::string(v.raw());
      return {};
    }
    if (type == Type::Custom) {
      if (k == Kind::Null && !decodeNull) return {};
      return fn(v, ctx);
    }
    // Null leaves the target as it was, so a default set beforehand survives.
    if (k == Kind::Null) return {};
    switch (type) {
      case Type::String:
        if (k != Kind::String) return typeError(kindName(k), goType, ctx);
        *static_cast<std::string*>(dst) = std::string(v.str());
        return {};
      case Type::Bool:
        if (k != Kind::Bool) return typeError(kindName(k), goType, ctx);
        *static_cast<bool*>(dst) = v.boolean();
        return {};
      case Type::Int32:
      case Type::Int64: {
        if (k != Kind::Number) return typeError(kindName(k), goType, ctx);
        std::int64_t n = 0;
        // A number fits if it is a plain integer within the target's range. For an int32 field,
        // 3000000000 fails and the message quotes it as "number 3000000000"; 1.0 fails for both
        // widths.
        const bool fits = toInt64(v.number(), n) &&
                          (type == Type::Int64 || (n >= std::numeric_limits<std::int32_t>::min() &&
                                                   n <= std::numeric_limits<std::int32_t>::max()));
        if (!fits) return typeError(fmt::format("number {}", v.number()), goType, ctx);
        if (type == Type::Int32) {
          *static_cast<std::int32_t*>(dst) = static_cast<std::int32_t>(n);
        } else {
          *static_cast<std::int64_t*>(dst) = n;
        }
        return {};
      }
      case Type::Double: {
        if (k != Kind::Number) return typeError(kindName(k), goType, ctx);
        double d = 0;
        if (!toDouble(v.number(), d)) return typeError(fmt::format("number {}", v.number()), goType, ctx);
        *static_cast<double*>(dst) = d;
        return {};
      }
      case Type::Nested:
        // The context already holds the path to this field, so errors inside the nested object
        // extend it.
        return nested->decodeAt(v, ctx);
      default:
        return {};
    }
  }
};

Record::Record(std::string goType) : goType_(std::move(goType)) {}

namespace {
template <typename B>
std::shared_ptr<const B> makeBinding(std::string name, typename B::Type type, void* dst, std::string goType) {
  auto b = std::make_shared<B>();
  b->name = std::move(name);
  b->type = type;
  b->dst = dst;
  b->goType = std::move(goType);
  return b;
}
}  // namespace

Record& Record::field(std::string name, std::string& dst, std::string goType) {
  fields_.push_back(makeBinding<Binding>(std::move(name), Binding::Type::String, &dst, std::move(goType)));
  return *this;
}

Record& Record::field(std::string name, std::int32_t& dst) {
  fields_.push_back(makeBinding<Binding>(std::move(name), Binding::Type::Int32, &dst, "int32"));
  return *this;
}

Record& Record::field(std::string name, std::int64_t& dst) {
  fields_.push_back(makeBinding<Binding>(std::move(name), Binding::Type::Int64, &dst, "int64"));
  return *this;
}

Record& Record::field(std::string name, bool& dst) {
  fields_.push_back(makeBinding<Binding>(std::move(name), Binding::Type::Bool, &dst, "bool"));
  return *this;
}

Record& Record::field(std::string name, double& dst) {
  fields_.push_back(makeBinding<Binding>(std::move(name), Binding::Type::Double, &dst, "float64"));
  return *this;
}

Record& Record::rawField(std::string name, std::string& dst) {
  fields_.push_back(makeBinding<Binding>(std::move(name), Binding::Type::Raw, &dst, "json.RawMessage"));
  return *this;
}

Record& Record::field(std::string name, const Record& nested) {
  auto b = std::make_shared<Binding>();
  b->name = std::move(name);
  b->type = Binding::Type::Nested;
  b->goType = nested.goType();
  // The nested record is copied as it stands now, so its fields have to be added before this call.
  // The copied bindings still point at the same targets.
  b->nested = std::make_shared<const Record>(nested);
  fields_.push_back(std::move(b));
  return *this;
}

// No Go type is stored, as fn builds its own errors from the context it is given. With decodeNull
// unset, fn is not called for null.
Record& Record::custom(std::string name, FieldDecoder fn, bool decodeNull) {
  auto b = std::make_shared<Binding>();
  b->name = std::move(name);
  b->type = Binding::Type::Custom;
  b->fn = std::move(fn);
  b->decodeNull = decodeNull;
  fields_.push_back(std::move(b));
  return *this;
}

Error Record::decode(const Value& v) const { return decodeAt(v, FieldContext{}); }

// Goes through the members in document order and stops at the first error, so targets of earlier
// members stay written. Targets of absent members are not touched, and a repeated key is decoded
// each time, the last one overwriting the earlier.
Error Record::decodeAt(const Value& v, const FieldContext& ctx) const {
  const Kind k = v.kind();
  if (k == Kind::Null) return {};
  if (k != Kind::Object) return typeError(kindName(k), goType_, ctx);
  const std::string_view structName = shortTypeName(goType_);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string_view key = v.keyAt(i);
    const Binding* b = nullptr;
    // Every field is tried for an exact match before any is tried with case folding. With fields
    // "ID" and "id", the key "id" reaches the second although the first would match loosely.
    for (const auto& f : fields_) {
      if (f->name == key) {
        b = f.get();
        break;
      }
    }
    if (!b) {
      for (const auto& f : fields_) {
        if (equalFoldKey(key, f->name)) {
          b = f.get();
          break;
        }
      }
    }
    // Keys that no field matches are ignored, whatever their value.
    if (!b) continue;
    FieldContext child;
    // The struct name is that of the innermost record while the path starts at the outermost:
    // field b of a record U nested as field a is reported as U.a.b.
    child.structName = structName;
    child.fieldPath = ctx.fieldPath.empty() ? b->name : ctx.fieldPath + "." + b->name;
    if (Error e = b->decode(v.at(i), child)) return e;
  }
  return {};
}

// Calls element once per entry, in order, up to the first error. Null counts as no entries. The
// context is passed on unchanged, so an error names the list's field but not the position.
Error decodeArray(const Value& v, std::string_view goType, const FieldContext& ctx,
                  const std::function<Error(const Value& element, const FieldContext& ctx)>& element) {
  const Kind k = v.kind();
  if (k == Kind::Null) return {};
  if (k != Kind::Array) return typeError(kindName(k), goType, ctx);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (Error e = element(v.at(i), ctx)) return e;
  }
  return {};
}

// The whole input is checked before any target is written, so a syntax error changes nothing,
// while a type error can leave earlier fields set. The tree is dropped on return, so a custom
// decoder must copy what it wants to keep.
Error unmarshal(std::string_view input, const Record& record) {
  auto doc = parse(input, Mode::Whole);
  if (!doc) return doc.error();
  return record.decode(doc->root());
}

}  // namespace velto::json
