// The TOML file's records and their error texts. The reader (toml++) parses
// the syntax; the records are read here key by key in text order so that
// the first error is the one a reader of the file meets first.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <toml++/toml.h>

#include "common/quoted.h"
#include "vorn-web-term/conf_toml.h"

namespace vorn::webterm {
namespace {

using Span = std::optional<std::pair<size_t, size_t>>;

// Turns the reader's line and column (1-based, columns in characters) into
// byte offsets of the text.
class Offsets {
 public:
  explicit Offsets(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }

  std::optional<size_t> At(const toml::source_position& pos) const {
    if (pos.line == 0 || pos.line > starts_.size()) return std::nullopt;
    size_t i = starts_[pos.line - 1];
    // Each step passes one character, meaning a lead byte and its continuation bytes (10xxxxxx).
    // In "é=1", column 2 becomes byte 2, since é takes two bytes. A column beyond the line stops
    // at its newline or at the end of the text.
    for (uint32_t col = 1; col < pos.column && i < text_.size() && text_[i] != '\n'; ++col) {
      ++i;
      while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
  }

  Span Of(const toml::source_region& region) const {
    auto b = At(region.begin);
    if (!b) return std::nullopt;
    auto e = At(region.end);
    // An end that is unknown or lies before the beginning gives an empty span at the beginning, so
    // first never exceeds second.
    return std::make_pair(*b, std::max(*b, e.value_or(*b)));
  }

 private:
  // Only a view: the text must outlive this object and the Reader that holds it.
  std::string_view text_;
  std::vector<size_t> starts_;
};

// The first problem found. The Read functions return it, or nothing on success, and callers pass
// it straight up to parse_toml_config.
struct Fail {
  std::string message;
  Span span;
};

// What a value is, in the words of the error texts.
std::string Unexpected(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string " + QuotedText(n.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point: {
      double d = n.as_floating_point()->get();
      std::string s = std::isnan(d) ? "NaN" : std::isinf(d) ? (d < 0 ? "-inf" : "inf")
                                                             : fmt::format("{}", d);
      // A whole number may print without a point or exponent, so 3.0 could come out as 3 and look
      // like an integer in the message. The suffix restores `3.0`, while a form such as 1e+20
      // stays as it is.
      if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    // Dates and times land here along with tables; ReadTool and ReadTerm treat them alike too.
    default:
      return "map";
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : offsets_(text) {}

  Fail InvalidType(const toml::node& n, std::string_view expected) const {
    return {fmt::format("invalid type: {}, expected {}", Unexpected(n), expected),
            offsets_.Of(n.source())};
  }

  std::optional<Fail> ReadString(const toml::node& n, std::string& out) const {
    // Nothing is converted: title = 5 is an error, not the text "5".
    if (!n.is_string()) return InvalidType(n, "a string");
    out = n.as_string()->get();
    return std::nullopt;
  }

  std::optional<Fail> ReadPort(const toml::node& n, std::optional<uint16_t>& out) const {
    if (!n.is_integer()) return InvalidType(n, "u16");
    int64_t v = n.as_integer()->get();
    // The check is made on the 64-bit value, because the cast would turn 65536 into 0. For "port =
    // 70000" the message quotes 70000 and the span begins at byte 7.
    if (v < 0 || v > 65535)
      return Fail{fmt::format("invalid value: integer `{}`, expected u16", v),
                  offsets_.Of(n.source())};
    out = static_cast<uint16_t>(v);
    return std::nullopt;
  }

  // Keys of a table in the order of the text.
  static std::vector<std::pair<std::string_view, const toml::node*>> InTextOrder(
      const toml::table& t) {
    // A toml++ table iterates its keys in sorted order, not as written, so the pairs are sorted by
    // where their values begin. The names and pointers refer into the table, which must stay alive
    // while they are used.
    std::vector<std::pair<std::string_view, const toml::node*>> keys;
    for (auto&& [k, v] : t) keys.emplace_back(k.str(), &v);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
      auto pa = a.second->source().begin, pb = b.second->source().begin;
      return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
    });
    return keys;
  }

  // An element of `tools`: a table, or the array [name, script].
  std::optional<Fail> ReadTool(const toml::node& n, ToolConf& out) const {
    if (auto* a = n.as_array()) {
      // Elements past the second are ignored, just as unknown keys are in the table form.
      if (a->size() < 2)
        return Fail{fmt::format("invalid length {}, expected struct ToolConf with 2 elements",
                                a->size()),
                    offsets_.Of(n.source())};
      if (auto f = ReadString((*a)[0], out.name)) return f;
      return ReadString((*a)[1], out.script);
    }
    // Dates and times pass this check although they hold no keys. They skip the loop below and are
    // reported as a missing `name` rather than as a wrong type.
    if (!n.is_table() && !n.is_date_time() && !n.is_date() && !n.is_time())
      return InvalidType(n, "struct ToolConf");
    // The flags record that a key was present, which the strings cannot tell: name = "" is
    // accepted, a missing name is not.
    bool name = false, script = false;
    if (auto* t = n.as_table()) {
      for (auto [k, v] : InTextOrder(*t)) {
        if (k == "name") {
          if (auto f = ReadString(*v, out.name)) return f;
          name = true;
        } else if (k == "script") {
          if (auto f = ReadString(*v, out.script)) return f;
          script = true;
        }
      }
    }
    // With both fields missing, `name` is the one reported.
    if (!name) return Fail{"missing field `name`", offsets_.Of(n.source())};
    if (!script) return Fail{"missing field `script`", offsets_.Of(n.source())};
    return std::nullopt;
  }

  std::optional<Fail> ReadTools(const toml::node& n, std::vector<ToolConf>& out) const {
    auto* a = n.as_array();
    if (!a) return InvalidType(n, "a sequence");
    for (auto& e : *a) {
      ToolConf tool;
      // The tools read so far stay in out on an error; parse_toml_config drops the whole config in
      // that case.
      if (auto f = ReadTool(e, tool)) return f;
      out.push_back(std::move(tool));
    }
    return std::nullopt;
  }

  // An element of `terminals`: a table, or [program, description, tools?].
  std::optional<Fail> ReadTerm(const toml::node& n, TermConf& out) const {
    if (auto* a = n.as_array()) {
      if (a->size() < 2)
        return Fail{fmt::format("invalid length {}, expected struct TermConf with 3 elements",
                                a->size()),
                    offsets_.Of(n.source())};
      if (auto f = ReadString((*a)[0], out.program)) return f;
      std::string description;
      if (auto f = ReadString((*a)[1], description)) return f;
      out.description = std::move(description);
      // The third element is optional, and without it the tools stay empty.
      if (a->size() > 2) return ReadTools((*a)[2], out.tools);
      return std::nullopt;
    }
    if (!n.is_table() && !n.is_date_time() && !n.is_date() && !n.is_time())
      return InvalidType(n, "struct TermConf");
    bool program = false;
    if (auto* t = n.as_table()) {
      for (auto [k, v] : InTextOrder(*t)) {
        if (k == "program") {
          if (auto f = ReadString(*v, out.program)) return f;
          program = true;
        } else if (k == "description") {
          std::string d;
          if (auto f = ReadString(*v, d)) return f;
          out.description = std::move(d);
        } else if (k == "tools") {
          out.tools.clear();
          if (auto f = ReadTools(*v, out.tools)) return f;
        }
      }
    }
    // Only the program is required; an absent description stays unset, which differs from an empty
    // one.
    if (!program) return Fail{"missing field `program`", offsets_.Of(n.source())};
    return std::nullopt;
  }

  std::optional<Fail> ReadRoot(const toml::table& root, TomlConfig& out) const {
    // Set by the key's presence, so "terminals = []" is valid while a file without the key is
    // refused.
    bool terminals = false;
    auto text = [&](const toml::node& v, std::optional<std::string>& field) -> std::optional<Fail> {
      std::string s;
      if (auto f = ReadString(v, s)) return f;
      field = std::move(s);
      return std::nullopt;
    };
    for (auto [k, v] : InTextOrder(root)) {
      std::optional<Fail> f;
      if (k == "port") {
        f = ReadPort(*v, out.port);
      } else if (k == "title") {
        f = text(*v, out.title);
      } else if (k == "auth") {
        f = text(*v, out.auth);
      } else if (k == "cert") {
        f = text(*v, out.cert);
      } else if (k == "key") {
        f = text(*v, out.key);
      } else if (k == "terminals") {
        auto* a = v->as_array();
        if (!a) {
          f = InvalidType(*v, "a sequence");
        } else {
          for (auto& e : *a) {
            TermConf term;
            // The assignment is intended: break leaves only the inner loop, and the error kept in
            // f is returned after the key has been handled.
            if ((f = ReadTerm(e, term))) break;
            out.terminals.push_back(std::move(term));
          }
        }
        terminals = true;
      }
      if (f) return f;
    }
    // A missing key has no place in the text, so there is no span, and TomlFailureText prints
    // None.
    if (!terminals) return Fail{"missing field `terminals`", std::nullopt};
    return std::nullopt;
  }

  const Offsets& offsets() const { return offsets_; }

 private:
  Offsets offsets_;
};

}  // namespace

std::variant<TomlConfig, TomlConfigError> parse_toml_config(std::string_view text) {
  Reader reader(text);
  toml::table root;
  try {
    // The whole syntax is checked before any record is read, so a syntax error near the end of the
    // file wins over a wrong type near its start.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The description is copied because the exception that owns it ends with this block.
    return TomlConfigError{std::string(e.description()), reader.offsets().Of(e.source())};
  }
  TomlConfig config;
  if (auto f = reader.ReadRoot(root, config)) return TomlConfigError{f->message, f->span};
  return config;
}

std::string TomlFailureText(const TomlConfigError& error) {
  // Both ends are byte offsets; a span from 7 to 12 prints as Some(7..12).
  std::string span = error.span ? fmt::format("Some({}..{})", error.span->first, error.span->second)
                                : std::string("None");
  return fmt::format("No Such File or Toml Err:\n{}\n{}\n", error.message, span);
}

}  // namespace vorn::webterm
