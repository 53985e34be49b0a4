/*
 * Builds the table of serial ports to test. Two shell commands supply the alias pairs and the
 * terminal paths; each path then gets a record named after its alias or, failing that, after a cut
 * of the path, and fuser's answer can still rule the port out. The finished table is sorted by a
 * natural compare that works on decoded code points, so S2 comes before S10. Parsing and comparing
 * take plain text, which lets them run without a device; the commands and progress output are
 * driven from DiscoverPorts.
 */
#include "vorn-a-test/discovery.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/child.h"
#include "common/utf8.h"
#include "vorn-a-test/task.h"
#include "vorn-a-test/utils.h"

namespace vorn::atest {
namespace {

constexpr const char* kAliasQuery = "vornsh -q system.show.alias.port_to_tty";
// The link target shown by ls names the driver, so grep can drop serial8250 entries by it. Field 9
// is the link's own path, and its fifth slash-separated part is the terminal:
// /sys/class/tty/ttyS0/device/driver gives /dev/ttyS0.
constexpr const char* kTerminalList =
    "ls -l /sys/class/tty/*/device/driver | grep -v \"platform/drivers/serial8250\" | "
    "awk '{print $9}' | awk -F'/' '{print \"/dev/\" $5}'";

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Runs a command to its end; standard output as UTF-8 text, standard
// error dropped, exit status not looked at.
std::string Capture(const std::vector<std::string>& argv) {
  auto r = RunCapture(argv, true);
  if (!r) Crash("failed to execute process");
  return utf8::Lossy(r->out);
}

void Print(const char* text) {
  std::fputs(text, stdout);
  // The progress texts end without a newline, so a line-buffered terminal would hold them back
  // until after the slow command they announce.
  std::fflush(stdout);
}

// Rust's char::is_whitespace.
bool IsSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }

// Lies above the last Unicode code point, so it cannot equal a real character, and it is neither a
// digit nor a space.
constexpr char32_t kEnd = 0xFFFFFFFF;

std::u32string Chars(std::string_view s) {
  // Replacing invalid bytes first lets the loop trust each lead byte's length. For example, C3 A9
  // becomes (0x03 << 6) | 0x29 = 0xE9.
  std::string valid = utf8::Lossy(s);
  std::u32string out;
  for (size_t i = 0; i < valid.size();) {
    unsigned char b = static_cast<unsigned char>(valid[i]);
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len && i + k < valid.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> ParseAliases(std::string_view answer) {
  std::map<std::string, std::string> aliases;
  auto words = Words(answer);
  for (size_t i = 0; i + 1 < words.size(); i += 2) aliases[words[i + 1]] = words[i];
  return aliases;
}

std::string FallbackName(std::string_view path) {
  // Shorter paths, or a cut inside a character, keep the whole path.
  if (path.size() < 8) return std::string(path);
  // A byte of the form 10xxxxxx at the cut belongs to a character that began before it.
  if (path.size() > 8 && (static_cast<unsigned char>(path[8]) & 0xC0) == 0x80)
    return std::string(path);
  return std::string(path.substr(8));
}

std::optional<std::string> BusyText(std::string_view fuser_out, const std::string& proc) {
  std::string text;
  for (const auto& w : Words(fuser_out)) {
    uint32_t pid = 0;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), pid);
    // The whole word must be a number that fits: "812m" stops early and "-1" fails because the
    // target is unsigned.
    if (ec != std::errc() || end != w.data() + w.size()) continue;
    std::ifstream comm(proc + "/" + std::to_string(pid) + "/comm");
    std::string name;
    // The process may exit between fuser's answer and this read.
    if (!comm || !std::getline(comm, name)) continue;
    if (!text.empty()) text += ", ";
    text += name + "(" + std::to_string(pid) + ")";
  }
  if (text.empty()) return std::nullopt;
  return text;
}

int NaturalCompare(std::string_view as, std::string_view bs) {
  std::u32string a = Chars(as), b = Chars(bs);
  size_t i = 0, j = 0;
  auto at = [](const std::u32string& s, size_t k) { return k < s.size() ? s[k] : kEnd; };
  for (;;) {
    while (at(a, i) != kEnd && IsSpace(at(a, i))) ++i;
    while (at(b, j) != kEnd && IsSpace(at(b, j))) ++j;
    char32_t ca = at(a, i), cb = at(b, j);
    if (cb == kEnd) return ca == kEnd ? 0 : 1;
    if (ca == kEnd) return -1;
    // A leading zero on either side selects this mode, so "07" sorts before "7": the first digits,
    // 0 and 7, already decide.
    if (IsDigit(ca) && IsDigit(cb) && (ca == '0' || cb == '0')) {
      // Fractional run: compared digit by digit, left-aligned.
      for (;;) {
        ca = at(a, i), cb = at(b, j);
        bool da = IsDigit(ca), db = IsDigit(cb);
        if (!da && !db) break;
        if (!da) return -1;
        if (!db) return 1;
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i, ++j;
      }
      continue;
    }
    if (IsDigit(ca) && IsDigit(cb)) {
      // Whole numbers: the longer run is greater, else the first difference.
      int bias = 0;
      for (;;) {
        ca = at(a, i), cb = at(b, j);
        bool da = IsDigit(ca), db = IsDigit(cb);
        if (!da && !db) {
          if (bias) return bias;
          break;
        }
        if (!da) return -1;
        if (!db) return 1;
        // Only the first difference is kept, and it counts only if both runs end together. For "2"
        // against "10" it is 1, but the second run is longer, so the result is -1.
        if (!bias && ca != cb) bias = ca < cb ? -1 : 1;
        ++i, ++j;
      }
      continue;
    }
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i, ++j;
  }
}

bool compare_ports(const PortRef& a, const PortRef& b) {
  std::lock_guard la(a->mutex);
  std::lock_guard lb(b->mutex);
  return NaturalCompare(a->name, b->name) < 0;
}

std::vector<PortRef> DiscoverPorts(const Opt& opt, boost::asio::any_io_executor spawn) {
  Print("Get port info from vornsh...");
  auto aliases = ParseAliases(Capture({"sh", "-c", kAliasQuery}));
  auto paths = Words(Capture({"sh", "-c", kTerminalList}));
  Print("\nCheck ports availability...");

  std::vector<PortRef> table;
  for (const auto& path : paths) {
    auto port = std::make_shared<PortState>();
    auto alias = aliases.find(path);
    if (alias != aliases.end()) {
      port->name = alias->second;
      port->used = true;
    } else {
      port->name = FallbackName(path);
      port->used = opt.no_vorn;
    }
    port->busy = BusyText(Capture({"fuser", path}));
    // Comes after both naming branches, so a held terminal is unused even with an alias or with
    // no_vorn set.
    if (port->busy) port->used = false;
    port->path = path;
    // The coroutine captures nothing and returns at once, so the record holds a real task that
    // finishes as soon as the executor runs it.
    port->task = SpawnTask(spawn, [](std::shared_ptr<Task>) -> boost::asio::awaitable<void> {
      co_return;
    });
    port->last_peer = std::chrono::steady_clock::now();
    table.push_back(std::move(port));
  }
  // Stable, because names can compare equal, as "a 1" and "a1" do; such ports stay in the order
  // the terminal list gave.
  std::stable_sort(table.begin(), table.end(), compare_ports);
  return table;
}

}  // namespace vorn::atest
