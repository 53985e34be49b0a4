/*
 * Turns the command line and an optional TOML file into the Config the server runs with.
 * load_config drives the steps: ParseCommandLine yields the given values or an exit status, the
 * log sink is installed, the file is parsed, and MergeSettings picks each single setting from
 * command line, file or default. Only then are the certificate and key loaded and the host name
 * put into the title. A failure on the way comes back as a CliExit with the message already
 * written to stderr.
 */
#include "vorn-web-term/conf.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "common/file.h"
#include "common/log_output.h"
#include "common/utf8.h"
#include "vorn-web-term/logging.h"
#include "vorn-web-term/version.h"

namespace vorn::webterm {

std::optional<std::string> validate_port(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (value.empty()) return "cannot parse integer from empty string";
  if (digits.empty()) return "invalid digit found in string";
  uint32_t n = 0;
  // Once the value passes 65535 it stops growing, so n never exceeds 655359 and cannot wrap. The
  // scan still goes on, because a bad character takes precedence: "70000x" is reported as an
  // invalid digit, not as too large.
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    if (!too_large) {
      n = n * 10 + static_cast<uint32_t>(c - '0');
      if (n > 65535) too_large = true;
    }
  }
  if (too_large) return "number too large to fit in target type";
  return std::nullopt;
}

std::string first_or_default(const std::optional<std::string>& cli,
                             const std::optional<std::string>& file, std::string_view def) {
  if (cli) return *cli;
  if (file) return *file;
  return std::string(def);
}

std::variant<CliConfig, CliExit> ParseCommandLine(int argc, const char* const* argv) {
  CliConfig cli;
  CLI::App app("WEB Terminal", "vorn-web-term");
  app.set_version_flag("-V,--version", std::string("vorn-web-term ") + kVersion);
  // A CLI11 validator accepts a value by returning an empty string; any other text becomes the
  // error message.
  CLI::Validator accept_any_value([](std::string&) { return std::string(); }, "", "any");
  CLI::Validator port_check(
      [](std::string& v) { return validate_port(v).value_or(std::string()); }, "", "port");

  std::string config, port, auth, title, cert, key;
  auto* o_config = app.add_option("-c,--config", config, "config file")->check(accept_any_value);
  auto* o_port = app.add_option("-p,--port", port, "HTTPS listen port")->check(port_check);
  // One or more values may follow each use of the option, and repeated uses add up: "-P a b" and
  // "-P a -P b" give the same list.
  app.add_option("-P,--programs", cli.programs, "List of programs to launch")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->check(accept_any_value);
  app.add_option("-d,--descriptions", cli.descriptions, "List of program descriptions")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->check(accept_any_value);
  auto* o_auth = app.add_option("-a,--auth", auth, "Auth PAM service name or `none`")
                     ->check(accept_any_value);
  auto* o_title = app.add_option("-t,--title", title, "Web page title")->check(accept_any_value);
  auto* o_cert = app.add_option("--cert", cert, "Certificate")->check(accept_any_value);
  auto* o_key = app.add_option("--key", key, "Key")->check(accept_any_value);
  app.add_flag("--no-color", cli.no_color, "No color in log messages");
  app.add_option("--debug-level", cli.debug_level, "Debug level")
      ->check(accept_any_value)
      ->capture_default_str();
  // Lets the tests shorten the connection time limits; not in the help.
  uint32_t limit_ms = 0;
  auto* o_limit = app.add_option("--test-connection-limit-ms", limit_ms)->group("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help and --version, with exit code 0; app.exit prints their text.
    // Real errors end with status 1, whatever code CLI11 assigns to them.
    if (e.get_exit_code() == 0) {
      app.exit(e);
      return CliExit{0};
    }
    std::cerr << e.get_name() << ": " << e.what() << "\n"
              << "Run with --help for more information.\n";
    return CliExit{1};
  }
  // The count, not the text, decides whether an option was given. An empty title from -t ""
  // therefore still overrides the file, while an absent option leaves the field unset.
  auto take = [](CLI::Option* o, std::string& v, std::optional<std::string>& field) {
    if (o->count() > 0) field = std::move(v);
  };
  take(o_config, config, cli.config);
  take(o_auth, auth, cli.auth);
  take(o_title, title, cli.title);
  take(o_cert, cert, cli.cert);
  take(o_key, key, cli.key);
  if (o_limit->count() > 0) cli.test_connection_limit_ms = limit_ms;
  if (o_port->count() > 0) {
    // port_check ran during the parse, so the text is an optional plus sign and digits up to
    // 65535. front, stoul and the narrowing cast all rely on that.
    std::string_view digits = port;
    if (digits.front() == '+') digits.remove_prefix(1);
    cli.port = static_cast<uint16_t>(std::stoul(std::string(digits)));
  }
  return cli;
}

std::string ReplaceHostname(std::string_view title, std::string_view host) {
  static constexpr std::string_view kMark = "${hostname}";
  std::string out;
  // Each round moves the text before the mark and the host to out and cuts both text and mark off
  // the title, so the search always advances.
  for (;;) {
    size_t p = title.find(kMark);
    if (p == std::string_view::npos) break;
    out.append(title.substr(0, p));
    out.append(host);
    title.remove_prefix(p + kMark.size());
  }
  out.append(title);
  return out;
}

std::optional<std::string> ReadTextFile(const std::string& path) {
  Result<std::string> data = ReadWholeFile(path);  // a directory fails with EISDIR
  if (!data.ok() || !utf8::IsValid(*data)) return std::nullopt;
  return std::move(data).value();
}

Merged MergeSettings(const CliConfig& cli, const TomlConfig* file, std::string_view default_cert,
                     std::string_view default_key) {
  static const TomlConfig kNoFile;
  // An empty TomlConfig stands in for an absent file, so the choices below need no null check.
  const TomlConfig& f = file ? *file : kNoFile;
  Merged m;
  m.port = cli.port ? *cli.port : f.port ? *f.port : 50022;
  m.title = first_or_default(cli.title, f.title, "WEB Terminal");
  m.auth = first_or_default(cli.auth, f.auth, "login");
  m.cert = first_or_default(cli.cert, f.cert, default_cert);
  m.key = first_or_default(cli.key, f.key, default_key);
  // Unlike the single settings, the file's terminals are not replaced by the command line's
  // programs; BuildTermList gets both.
  m.terminals = BuildTermList(f.terminals, cli.programs, cli.descriptions);
  return m;
}

namespace {

// The setting names a file, or is the PEM text itself.
std::string FileOrText(const std::string& value, std::string_view what) {
  // PEM text given in place of a path normally fails to open as a file, and that failure is what
  // selects the text itself.
  if (auto data = ReadTextFile(value)) {
    LOG_INFO(kConfTarget, "Use {} file `{}`", what, value);
    return std::move(*data);
  }
  if (what == "cert") {
    LOG_WARN(kConfTarget, "No cert file. Try use cert param value as certificate");
  } else {
    LOG_WARN(kConfTarget, "No key file. Try use key param value as key");
  }
  return value;
}

std::optional<std::string> HostName() {
  long max = ::sysconf(_SC_HOST_NAME_MAX);
  if (max <= 0) max = 255;
  std::string buf(static_cast<size_t>(max), '\0');
  if (::gethostname(buf.data(), buf.size()) != 0) return std::nullopt;
  size_t end = buf.find('\0');
  if (end == std::string::npos) return std::nullopt;  // no room for the zero byte
  buf.resize(end);
  return utf8::Lossy(buf);
}

}  // namespace

#ifndef VORN_DEFAULT_CERT_FILE
// A build may define another path. It applies only when neither the command line nor the file sets
// a certificate.
#define VORN_DEFAULT_CERT_FILE "/etc/vorn-web-term/cert.pem"
#endif
#ifndef VORN_DEFAULT_KEY_FILE
#define VORN_DEFAULT_KEY_FILE "/etc/vorn-web-term/key.pem"
#endif

std::variant<Config, CliExit> load_config(int argc, const char* const* argv) {
  auto parsed = ParseCommandLine(argc, argv);
  if (auto* exit = std::get_if<CliExit>(&parsed)) return *exit;
  CliConfig cli = std::move(std::get<CliConfig>(parsed));
  // This has to follow the parse, which supplies level and colour, and precede FileOrText, which
  // logs.
  InstallLogSink(cli.debug_level, !cli.no_color);

  std::optional<TomlConfig> file;
  if (cli.config) {
    std::optional<std::string> text = ReadTextFile(*cli.config);
    // An argument that cannot be read as a file is parsed as TOML itself, so -c "terminals = []"
    // works without a file. A mistyped path also ends up here and normally fails as TOML, which is
    // why the error text mentions both causes.
    auto result = parse_toml_config(text ? *text : *cli.config);
    if (auto* err = std::get_if<TomlConfigError>(&result)) {
      log::WriteAfterLog(STDERR_FILENO, TomlFailureText(*err));
      return CliExit{1};
    }
    file = std::move(std::get<TomlConfig>(result));
  }

  Merged m = MergeSettings(cli, file ? &*file : nullptr, VORN_DEFAULT_CERT_FILE,
                           VORN_DEFAULT_KEY_FILE);
  // The title goes to the page in text messages, which must be UTF-8: a
  // browser drops the invalid message and the page could never sign in.
  if (!utf8::IsValid(m.title)) {
    log::WriteAfterLog(STDERR_FILENO, "title is not valid UTF-8\n");
    return CliExit{1};
  }
  Config config;
  config.cert = FileOrText(m.cert, "cert");
  config.key = FileOrText(m.key, "key");
  config.title = m.title;
  // Without a host name the title keeps its ${hostname} marks as written. The UTF-8 check above
  // does not cover the inserted name; HostName passes it through utf8::Lossy instead.
  if (auto host = HostName()) config.title = ReplaceHostname(m.title, *host);
  config.auth = std::move(m.auth);
  config.terminals = std::move(m.terminals);
  config.port = m.port;
  config.test_connection_limit_ms = cli.test_connection_limit_ms;
  return config;
}

}  // namespace vorn::webterm
