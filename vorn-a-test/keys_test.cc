#include "vorn-a-test/keys.h"

#include <time.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace vorn::atest::keys {
namespace {

std::string Keys(std::vector<InputEvent> events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ", ";
    switch (e.type) {
      case InputEvent::Type::Key: out += DebugString(e.key); break;
      case InputEvent::Type::FocusGained: out += "FocusGained"; break;
      case InputEvent::Type::FocusLost: out += "FocusLost"; break;
      case InputEvent::Type::Paste: out += "Paste(" + e.paste + ")"; break;
    }
  }
  return out;
}

// One read, and then nothing within the wait for the rest of a sequence.
std::vector<InputEvent> FeedAlone(Decoder& d, std::string_view bytes) {
  std::vector<InputEvent> out = d.Feed(bytes);
  for (auto& e : d.Expire()) out.push_back(std::move(e));
  return out;
}

TEST(KeyDecoder, OneReadGivesTheseKeys) {
  static const struct {
    const char* bytes;
    std::string want;
  } cases[] = {
      {"s", "Char('s')"},
      {"S", "Char('S') SHIFT"},
      {"\x13", "Char('s') CONTROL"},
      {"\x14", "Char('t') CONTROL"},
      {"\x03", "Char('c') CONTROL"},
      {"\x19", "Char('y') CONTROL"},
      {"\t", "Tab"},  // CONTROL and i
      {"\r", "Enter"},
      {"\n", "Char('j') CONTROL"},
      {"\x7f", "Backspace"},
      {"\x1b", "Esc"},
      {"\x1b\x1b", "Esc, Esc"},
      {"\x1bO", "Char('O') SHIFT ALT"},
      {"\x1b[", "Char('[') ALT"},
      {"\x1b[1;", ""},  // the start of a longer sequence means nothing
      {"\x1b\xd0", ""},
      {"\x1bq", "Char('q') ALT"},
      {"\x1b" "F", "Char('F') SHIFT ALT"},
      {"\x1b[A", "Up"},
      {"\x1b[B", "Down"},
      {"\x1bOB", "Down"},
      {"\x1b[1;5B", "Down CONTROL"},
      {"\x1b[1;2A", "Up SHIFT"},
      {"\x1b[1;3A", "Up ALT"},
      {"\x1b[Z", "BackTab SHIFT"},
      {"\x1b[3~", "Delete"},
      {"\x1b[5;5~", "PageUp CONTROL"},
      {"\x1b[15~", "F(5)"},
      {"\x1bOP", "F(1)"},
      {"\x1b[I", "FocusGained"},
      {"\x1b[O", "FocusLost"},
      {"\x1b[200~a\x1b[Bb\x1b[201~", "Paste(a\x1b[Bb)"},
      {"\x1b[115;5u", "Char('s') CONTROL"},
      {"\x1b[115;1:2u", "Char('s') repeat"},
      {"\x1b[115;1:3u", "Char('s') release"},
      {"\x1b[27u", "Esc"},
      {"\x1b[<0;3;4M", ""},  // mouse reports are not keys
      {"qh", "Char('q'), Char('h')"},
      {"\x1b[Ah", "Up, Char('h')"},
      {"ж", "Char('ж')"},
      {"Ж", "Char('Ж') SHIFT"},
  };
  for (const auto& c : cases) {
    Decoder d;
    EXPECT_EQ(Keys(FeedAlone(d, c.bytes)), c.want) << "bytes: " << testing::PrintToString(c.bytes);
    EXPECT_FALSE(d.waiting());
  }
}

TEST(KeyDecoder, SequencesSplitAcrossReadsAreJoined) {
  Decoder d;
  EXPECT_EQ(Keys(d.Feed("\x1b[1;")), "");
  EXPECT_TRUE(d.waiting());
  EXPECT_EQ(Keys(d.Feed("5A")), "Up CONTROL");
  EXPECT_FALSE(d.waiting());
  // A trailing ESC waits for what follows...
  EXPECT_EQ(Keys(d.Feed("\x1b")), "");
  EXPECT_TRUE(d.waiting());
  EXPECT_EQ(Keys(d.Feed("[B")), "Down");
  // ...and a multi-byte character cut in two waits for its end.
  EXPECT_EQ(Keys(d.Feed("\xd0")), "");
  EXPECT_EQ(Keys(d.Feed("\xb6")), "Char('ж')");
  // An unfinished paste is held until its end arrives.
  EXPECT_EQ(Keys(d.Feed("\x1b[200~abc")), "");
  EXPECT_EQ(Keys(d.Feed("\x1b[201~q")), "Paste(abc), Char('q')");
}

// Keys whose sequences a slow line may deliver in pieces.
const struct {
  const char* bytes;
  const char* key;
} kSequences[] = {
    {"\x1b[B", "Down"},          {"\x1bOB", "Down"},
    {"\x1b[1;5A", "Up CONTROL"}, {"\x1bs", "Char('s') ALT"},
    {"\x1bS", "Char('S') SHIFT ALT"}, {"\x1b\xd0\xb6", "Char('ж') ALT"},
    {"\x1bOP", "F(1)"},          {"\x1b[15~", "F(5)"},
    {"\x1b[24;2~", "F(12) SHIFT"},
};

// Cut anywhere, or delivered byte by byte as a serial line does, a
// sequence is one key once its last byte has come, and nothing before.
TEST(KeyDecoder, SequenceCutAnywhereIsOneKey) {
  for (const auto& c : kSequences) {
    const std::string bytes = c.bytes;
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
      Decoder d;
      EXPECT_EQ(Keys(d.Feed(bytes.substr(0, cut))), "") << c.key << " cut at " << cut;
      EXPECT_TRUE(d.waiting()) << c.key << " cut at " << cut;
      EXPECT_EQ(Keys(d.Feed(bytes.substr(cut))), c.key) << c.key << " cut at " << cut;
      EXPECT_FALSE(d.waiting());
    }
    Decoder d;
    std::vector<InputEvent> got;
    for (char b : bytes)
      for (auto& e : d.Feed(std::string_view(&b, 1))) got.push_back(std::move(e));
    EXPECT_EQ(Keys(got), c.key) << "byte by byte";
    // A key typed after the sequence is its own.
    EXPECT_EQ(Keys(d.Feed("q")), "Char('q')");
  }
}

TEST(KeyDecoder, InvalidBytesAreDroppedNotStuck) {
  Decoder d;
  EXPECT_EQ(Keys(d.Feed("\xff" "q")), "Char('q')");
  EXPECT_EQ(d.Feed("\x1b[99X").size(), 0u);
  EXPECT_EQ(Keys(d.Feed("s")), "Char('s')");
}

// Either mark of a paste may be cut anywhere between two reads.
TEST(KeyDecoder, PasteMarksSplitAnywhere) {
  const std::string input = "\x1b[200~ab\x1b[201~q";
  for (size_t cut = 1; cut < input.size(); ++cut) {
    Decoder d;
    std::string got = Keys(d.Feed(input.substr(0, cut)));
    std::string rest = Keys(d.Feed(input.substr(cut)));
    if (!got.empty() && !rest.empty()) got += ", ";
    EXPECT_EQ(got + rest, "Paste(ab), Char('q')") << "cut at " << cut;
  }
}

// Feeds `input` in reads of `step` bytes (all at once for 0).
std::vector<InputEvent> FeedInReads(Decoder& d, std::string_view input, size_t step) {
  std::vector<InputEvent> all;
  if (step == 0) step = input.size();
  while (!input.empty()) {
    size_t n = std::min(step, input.size());
    for (auto& e : d.Feed(input.substr(0, n))) all.push_back(std::move(e));
    input.remove_prefix(n);
  }
  return all;
}

// A paste longer than its bound keeps its first kMaxPaste bytes; the rest
// is dropped up to the end mark, so the console's keys inside it (s, t, r,
// c, q) never act. Keys after the end mark are keys again, wherever the
// reads cut the input.
TEST(KeyDecoder, PasteBeyondItsBoundIsDroppedUntilItsEndMark) {
  std::string text;
  while (text.size() < 3 * kMaxPaste + 5) text += "strcq STRCQ \x13\x14\x12\x03 ";
  const std::string input = "\x1b[200~" + text + "\x1b[201~h\x1b[B";
  // Cuts of the end mark around reads of these sizes, and the mark right
  // at the bound.
  for (size_t step : {size_t(0), size_t(1), size_t(5), size_t(1000), size_t(4096), size_t(65537)}) {
    Decoder d;
    std::vector<InputEvent> events = FeedInReads(d, input, step);
    ASSERT_EQ(events.size(), 3u) << "reads of " << step << ": " << Keys(events).substr(0, 200);
    EXPECT_EQ(events[0].type, InputEvent::Type::Paste);
    EXPECT_EQ(events[0].paste, text.substr(0, kMaxPaste)) << "reads of " << step;
    EXPECT_EQ(Keys({events[1], events[2]}), "Char('h'), Down") << "reads of " << step;
  }
  for (size_t len : {kMaxPaste - 1, kMaxPaste, kMaxPaste + 1}) {
    Decoder d;
    std::vector<InputEvent> events =
        FeedInReads(d, "\x1b[200~" + std::string(len, 'q') + "\x1b[201~s", 1024);
    ASSERT_EQ(events.size(), 2u) << len;
    EXPECT_EQ(events[0].paste, std::string(std::min(len, kMaxPaste), 'q')) << len;
    EXPECT_EQ(Keys({events[1]}), "Char('s')") << len;
  }
}

// A paste whose end mark was lost is ended by the caller; then bytes are
// keys again, and what was held (up to the bound) is its text.
TEST(KeyDecoder, OpenPasteEndedByTheCaller) {
  Decoder d;
  EXPECT_TRUE(d.EndOpenPaste().empty()) << "no paste open";
  EXPECT_EQ(Keys(d.Feed("\x1b[200~ab\x1b[20")), "");
  EXPECT_TRUE(d.in_paste());
  EXPECT_EQ(Keys(d.EndOpenPaste()), "Paste(ab\x1b[20)");
  EXPECT_FALSE(d.in_paste());
  EXPECT_EQ(Keys(d.Feed("q")), "Char('q')");

  EXPECT_EQ(Keys(d.Feed("\x1b[200~" + std::string(kMaxPaste + 100, 'x'))), "");
  std::vector<InputEvent> ended = d.EndOpenPaste();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].paste, std::string(kMaxPaste, 'x'));
  EXPECT_EQ(Keys(d.Feed("\x1b[201~s")), "Char('s')") << "a late end mark means nothing";
}

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// ESC [200~ and then `mib` MiB, in reads of 1 KiB, then the end mark and
// q. Returns the decoder's CPU time, best of three.
double LongPaste(size_t mib, std::string* last) {
  double best = 1e9;
  const std::string chunk(1024, 'x');
  for (int run = 0; run < 3; ++run) {
    Decoder d;
    double start = ThreadCpuSeconds();
    d.Feed("\x1b[200~");
    for (size_t i = 0; i < mib * 1024; ++i) d.Feed(chunk);
    auto tail = d.Feed("\x1b[201~q");
    best = std::min(best, ThreadCpuSeconds() - start);
    *last = tail.empty() ? "" : DebugString(tail.back().key);
  }
  return best;
}

// Rescanning held paste bytes at every read made 8 MiB cost half a
// minute. The work must grow with the input, not with its square.
TEST(KeyDecoder, EightMebibytesOfPasteTakeLinearTime) {
  std::string last1, last8;
  double t1 = LongPaste(1, &last1);
  double t8 = LongPaste(8, &last8);
  EXPECT_EQ(last1, "Char('q')");
  EXPECT_EQ(last8, "Char('q')") << "q after 8 MiB of paste is a key";
  std::printf("decoder CPU time: 1 MiB %.3f s, 8 MiB %.3f s (ratio %.1f)\n", t1, t8, t8 / t1);
  // Linear work gives about 8; rescanning gave about 64.
  EXPECT_LT(t8, 20 * t1);
}

}  // namespace
}  // namespace vorn::atest::keys
