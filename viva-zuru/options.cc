/*
 * Turns the argument list into options, a text to print or an error. One table drives the
 * recognition of names, the help text and the check for repeats. For each argument the parser
 * finds the table row, takes a value from the argument itself or from the next one, checks it and
 * stores it. The first error, or a request for help or the version, ends the parse, so later
 * arguments are not looked at. The port stays text until the loop is over.
 */
#include "viva-zuru/options.h"

#include <fmt/format.h>

#include "common/status.h"

namespace vorn::zuru {
namespace {

enum class Opt { ConfigFile, Port, SecretKey, Vorn, NoColor, DebugLevel, Help, Version };

struct OptionSpec {
  Opt id;
  const char* long_name;
  char short_name;  // 0: none
  const char* value_name;  // nullptr: a flag
  const char* help;
  // Shown in the help only; the value in force comes from ServerOptions, or for the port from
  // ParseCommandLine, so a change must be made in both places.
  const char* default_text;
};

// A row's position is also its index in the parser's record of options seen. A new row needs an
// Opt value and a case in Apply.
constexpr OptionSpec kOptions[] = {
    {Opt::ConfigFile, "config-file", 'c', "CONFIG_FILE", "Path to the config file", "/etc/vornconfig"},
    {Opt::Port, "port", 'p', "PORT", "Listen port", "22"},
    {Opt::SecretKey, "secret-key", 's', "SECRET_KEY", "Path to ed25519 key",
     "/etc/ssh/ssh_host_ed25519_key"},
    {Opt::Vorn, "vorn", 'v', nullptr, "Set when server run on VORN device", nullptr},
    {Opt::NoColor, "no-color", 0, nullptr, "No color in log messages", nullptr},
    {Opt::DebugLevel, "debug-level", 0, "DEBUG_LEVEL", "Debug level", "info"},
    {Opt::Help, "help", 'h', nullptr, "Print help", nullptr},
    {Opt::Version, "version", 'V', nullptr, "Print version", nullptr},
};

constexpr const char* kAbout = "SSH server with Kavu Reverse SSH console access implementation";

std::string Usage() {
  return fmt::format("Usage: {} [OPTIONS]", kProgramName);
}

std::string Help() {
  std::string out = fmt::format("{} {}\n{}\n\n{}\n\nOptions:\n", kProgramName, kVersion, kAbout,
                                Usage());
  for (const auto& o : kOptions) {
    // Four spaces take the place of "-c, " so that the long names line up.
    std::string head = o.short_name ? fmt::format("-{}, ", o.short_name) : "    ";
    head += fmt::format("--{}", o.long_name);
    if (o.value_name) head += fmt::format(" <{}>", o.value_name);
    std::string help = o.help;
    if (o.default_text) help += fmt::format(" [default: {}]", o.default_text);
    // The longest heads, such as "-c, --config-file <CONFIG_FILE>", have 31 characters and fit in
    // 36. A longer one would not be cut but would push its help text to the right.
    out += fmt::format("  {:<36} {}\n", head, help);
  }
  return out;
}

ParseOutcome Fail(const std::string& message) {
  ParseOutcome r;
  r.output = fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                         Usage());
  r.exit_status = 1;
  return r;
}

std::string Shown(const OptionSpec& o) {
  if (o.value_name) return fmt::format("--{} <{}>", o.long_name, o.value_name);
  return fmt::format("--{}", o.long_name);
}

// Options stay empty and the status stays 0, which tells the caller to print to standard output
// and exit with success.
ParseOutcome Printed(std::string text) {
  ParseOutcome r;
  r.output = std::move(text);
  return r;
}

// An argument that names an option, with the value it carries itself
// (after "=", or after a short form).
struct Named {
  // Points into the constant table, so it stays valid after the argument is gone.
  const OptionSpec* spec = nullptr;
  std::optional<std::string> inline_value;
};

// Accepts "--port=22", "-p22" and "-p=22" with their values, and bare names without one. A lone
// "-" or "--" and any word without a dash are refused.
Result<Named> NameOption(const std::string& arg) {
  Named named;
  if (arg.starts_with("--") && arg.size() > 2) {
    std::string name = arg.substr(2);
    // Only the first equals sign splits, so "--config-file=a=b" carries "a=b". "--config-file="
    // carries an empty value, which differs from carrying none.
    if (auto eq = name.find('='); eq != std::string::npos) {
      named.inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    for (const auto& o : kOptions)
      if (name == o.long_name) named.spec = &o;
    if (!named.spec) return Status::Error(fmt::format("unexpected argument '{}' found", arg));
  } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
    for (const auto& o : kOptions)
      if (o.short_name == arg[1]) named.spec = &o;
    if (!named.spec) return Status::Error(fmt::format("unexpected argument '-{}' found", arg[1]));
    if (arg.size() > 2) {
      // Short flags cannot be joined: "-vh" is refused whole, because -v takes no value.
      if (!named.spec->value_name)
        return Status::Error(fmt::format("unexpected argument '{}' found", arg));
      // One equals sign after the letter is skipped, so "-c=x" and "-cx" both give "x".
      named.inline_value = arg.substr(arg[2] == '=' ? 3 : 2);
    }
  } else {
    return Status::Error(fmt::format("unexpected argument '{}' found", arg));
  }
  return named;
}

// The option's value, checked: its own, else the next argument (`i` then
// moves on); empty for a flag.
Result<std::string> TakeValue(const Named& named, const std::vector<std::string>& args,
                              size_t& i) {
  const OptionSpec& spec = *named.spec;
  if (!spec.value_name) {
    // A flag with a value gets this far only in the long form, as in "--vorn=1"; NameOption has
    // already refused the short one.
    if (!named.inline_value) return std::string();
    return Status::Error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                     *named.inline_value, Shown(spec)));
  }
  std::string value;
  if (named.inline_value) {
    value = *named.inline_value;
  } else if (i + 1 < args.size()) {
    // Moving the caller's index on keeps the main loop from reading the value as an option.
    value = args[++i];
  } else {
    return Status::Error(
        fmt::format("a value is required for '{}' but none was supplied", Shown(spec)));
  }
  // A returned text means failure. Checking here lets Apply store the value and the port
  // conversion run without checks of their own.
  auto check = spec.id == Opt::Port ? validate_listen_port(value) : accept_option_text(value);
  if (check)
    return Status::Error(fmt::format("invalid value '{}' for '{}': {}", value, Shown(spec), *check));
  return value;
}

void Apply(Opt id, std::string value, ServerOptions& options, std::string& port_text) {
  switch (id) {
    case Opt::ConfigFile: options.config_file = std::move(value); break;
    case Opt::Port: port_text = std::move(value); break;
    case Opt::SecretKey: options.secret_key = std::move(value); break;
    case Opt::Vorn: options.vorn = true; break;
    case Opt::NoColor: options.no_color = true; break;
    case Opt::DebugLevel: options.debug_level = std::move(value); break;
    // Both end the parse before Apply is called; they are listed to keep the switch complete.
    case Opt::Help:
    case Opt::Version: break;
  }
}

}  // namespace

// Takes any text, even an empty one. It has the port check's signature so that TakeValue can
// choose between the two.
std::optional<std::string> accept_option_text(const std::string&) { return std::nullopt; }

std::optional<std::string> validate_listen_port(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) {
    // A lone "+" leaves no digits but is not empty text, so it gets the invalid digit message.
    return text.empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
  }
  uint32_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Holding the value at 65536 keeps the next step at 655369 or less, so long input cannot
    // overflow. The loop goes on because a later bad character takes precedence: "99999x" reports
    // an invalid digit, not a number too large.
    if (value > 65535) too_large = true, value = 65536;
  }
  if (too_large) return "number too large to fit in target type";
  return std::nullopt;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args) {
  ServerOptions options;
  std::string port_text = "22";
  bool seen[std::size(kOptions)] = {};

  for (size_t i = 0; i < args.size(); ++i) {
    auto named = NameOption(args[i]);
    if (!named) return Fail(named.error());
    const OptionSpec& spec = *named->spec;
    // Comes before the repeat check and the value, so "-p 22 --help" prints the help, while "--bad
    // --help" has already failed.
    if (spec.id == Opt::Help) return Printed(Help());
    if (spec.id == Opt::Version) return Printed(fmt::format("{} {}\n", kProgramName, kVersion));
    // The reference is to an element of kOptions itself, so the pointer difference is its row
    // number.
    size_t index = static_cast<size_t>(&spec - kOptions);
    if (seen[index])
      return Fail(fmt::format("the argument '{}' cannot be used multiple times", Shown(spec)));
    seen[index] = true;
    auto value = TakeValue(*named, args, i);
    if (!value) return Fail(value.error());
    Apply(spec.id, std::move(*value), options, port_text);
  }
  if (port_text.starts_with('+')) port_text.erase(0, 1);
  // The text is either the default or has passed validate_listen_port, so stoul finds digits and
  // the cast loses nothing: "+0080" becomes 80.
  options.port = static_cast<uint16_t>(std::stoul(port_text));
  ParseOutcome r;
  r.options = std::move(options);
  return r;
}

}  // namespace vorn::zuru
