#include "viva-zuru/client_hold.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "viva-zuru/limits.h"

namespace vorn::zuru {
namespace {

using Offered = ClientHold::Offered;

// Stands in for libssh: what a callback leaves unconsumed is kept, merged
// per channel and stream, and offered whole with the next packet.
class FakeLibssh {
 public:
  Offered Receive(ClientHold& hold, ssh_channel channel, int is_stderr, const std::string& data) {
    std::string& kept = kept_[{channel, is_stderr}];
    kept += data;
    Offered r = hold.Offer(channel, is_stderr, kept);
    if (r != Offered::kHeld) kept.clear();
    return r;
  }
  std::string Read(ssh_channel channel, int is_stderr) {
    // A freed channel must never be read.
    EXPECT_EQ(freed_.count(channel), 0u) << "read of a freed channel";
    return std::exchange(kept_[{channel, is_stderr}], {});
  }
  void Free(ssh_channel channel) {
    freed_.insert(channel);
    kept_.erase({channel, 0});
    kept_.erase({channel, 1});
  }

 private:
  std::map<std::pair<ssh_channel, int>, std::string> kept_;
  std::set<ssh_channel> freed_;
};

enum class Do {
  kReceive,   // a packet on `channel`, stdout or stderr, carrying `data`
  kFill,      // filler blocks on channel a until the queue is full
  kTake,      // the session takes `count` blocks
  kTakeAll,   // the session takes every block
  kTakeBack,  // the connection loop's turn
  kFlush,     // a new session channel is about to replace the queue
  kFree,      // `channel` is closed and freed
  kNoReader,  // the session ends: its queue is closed
};

struct Step {
  Do what;
  char channel = 'a';
  int is_stderr = 0;
  std::string data = {};
  size_t count = 0;
  Offered offered = Offered::kQueued;  // for kReceive
  // The queue afterwards: "F*n" for n filler blocks, each other block in
  // brackets; not checked when absent.
  std::optional<std::string> queue = {};
};

Step Receive(char channel, int is_stderr, std::string data, Offered offered, std::string queue) {
  return {Do::kReceive, channel, is_stderr, std::move(data), 0, offered, std::move(queue)};
}
Step Fill() { return {Do::kFill}; }
Step Take(size_t count, std::string queue) {
  return {Do::kTake, 'a', 0, "", count, Offered::kQueued, std::move(queue)};
}
Step TakeAll() { return {Do::kTakeAll}; }
Step TakeBack(std::string queue) {
  return {Do::kTakeBack, 'a', 0, "", 0, Offered::kQueued, std::move(queue)};
}
Step Flush(std::string queue) {
  return {Do::kFlush, 'a', 0, "", 0, Offered::kQueued, std::move(queue)};
}
Step Free(char channel) { return {Do::kFree, channel}; }
Step NoReader() { return {Do::kNoReader}; }

std::string Show(ClientQueue& q) {
  std::vector<std::string> blocks;
  while (!q.Empty()) {
    blocks.push_back(q.Front());
    q.Pop();
  }
  std::string out;
  size_t fillers = 0;
  for (const std::string& b : blocks) {
    if (b == ".") {
      ++fillers;
      continue;
    }
    if (fillers) out += "F*" + std::to_string(fillers);
    fillers = 0;
    out += "[" + (b.size() > 8 ? std::to_string(b.size()) + " bytes" : b) + "]";
  }
  if (fillers) out += "F*" + std::to_string(fillers);
  for (std::string& b : blocks) q.Push(std::move(b));
  return out;
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool overrun = false;  // at the end
};

const std::string kFull = "F*" + std::to_string(kClientQueueCapacity);
const std::string kAllButOne = "F*" + std::to_string(kClientQueueCapacity - 1);
const std::string kHeldMost(kHeldLimit - 1, 'B');
const std::string kQueueBytes(kClientQueueBytes, 'B');
const std::string kQueueBytesShown = "[" + std::to_string(kClientQueueBytes) + " bytes]";

const Case kCases[] = {
    {"queued while there is room",
     {
         Receive('a', 0, "ab", Offered::kQueued, "[ab]"),
         Receive('a', 1, "err", Offered::kQueued, "[ab][err]"),
         Receive('b', 0, "c", Offered::kQueued, "[ab][err][c]"),
     }},
    {"full queue holds, then takes back into an empty queue only",
     {
         Fill(),
         Receive('a', 0, "x", Offered::kHeld, kFull),
         // libssh offers what it kept together with the next packet.
         Receive('a', 0, "y", Offered::kHeld, kFull),
         Receive('b', 0, "z", Offered::kHeld, kFull),
         TakeBack(kFull),
         Take(1, kAllButOne),
         TakeBack(kAllButOne),
         TakeAll(),
         // Room again, but data held before goes first.
         Receive('a', 0, "w", Offered::kHeld, ""),
         TakeBack("[xyw]"),
         TakeAll(),
         TakeBack("[z]"),
         Receive('a', 0, "v", Offered::kQueued, "[z][v]"),
     }},
    {"streams of one channel are held apart",
     {
         Fill(),
         Receive('a', 1, "e", Offered::kHeld, kFull),
         Receive('a', 0, "o", Offered::kHeld, kFull),
         TakeAll(),
         TakeBack("[e]"),
         TakeAll(),
         TakeBack("[o]"),
     }},
    {"a flush takes back everything, past the capacity",
     {
         Fill(),
         Receive('a', 0, "x", Offered::kHeld, kFull),
         Receive('b', 1, "y", Offered::kHeld, kFull),
         Flush(kFull + "[x][y]"),
         TakeBack(kFull + "[x][y]"),
     }},
    {"a freed channel is never read",
     {
         Fill(),
         Receive('a', 0, "x", Offered::kHeld, kFull),
         Receive('b', 0, "y", Offered::kHeld, kFull),
         Free('a'),
         TakeAll(),
         TakeBack("[y]"),
     }},
    {"a closed queue holds nothing back",
     {
         Fill(),
         Receive('a', 0, "x", Offered::kHeld, kFull),
         NoReader(),
         Receive('a', 0, "y", Offered::kQueued, ""),
         TakeBack(""),
     }},
    {"a queue full by bytes holds too",
     {
         Receive('a', 0, kQueueBytes, Offered::kQueued, kQueueBytesShown),
         Receive('a', 0, "x", Offered::kHeld, kQueueBytesShown),
         TakeAll(),
         TakeBack("[x]"),
     }},
    {"held data up to the window is kept, past it the client is cut off",
     {
         Fill(),
         Receive('a', 0, kHeldMost, Offered::kHeld, kFull),
         Receive('a', 0, "B", Offered::kHeld, kFull),  // kHeldLimit bytes kept
         Receive('a', 0, "B", Offered::kOverrun, kFull),
         // Whatever comes after is dropped, even with room in the queue.
         TakeAll(),
         Receive('b', 0, "late", Offered::kDropped, ""),
         TakeBack(""),
     },
     true},
};

TEST(ClientHold, QueueFullHoldTakeBackOverrun) {
  // Distinct addresses stand for channels; they are only compared.
  static char channels[2];
  auto channel = [](char c) { return reinterpret_cast<ssh_channel>(&channels[c - 'a']); };

  for (const Case& c : kCases) {
    FakeLibssh libssh;
    auto queue = std::make_shared<ClientQueue>();
    std::optional<QueueSender> sender(QueueSender{queue});
    ClientHold hold(sender, [&](ssh_channel ch, int is_stderr) { return libssh.Read(ch, is_stderr); });
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      switch (s.what) {
        case Do::kReceive:
          EXPECT_EQ(libssh.Receive(hold, channel(s.channel), s.is_stderr, s.data), s.offered)
              << c.name << ", step " << i;
          break;
        case Do::kFill:
          while (!queue->Full()) libssh.Receive(hold, channel('a'), 0, ".");
          break;
        case Do::kTake:
          for (size_t n = 0; n < s.count; ++n) queue->Pop();
          break;
        case Do::kTakeAll: queue->Clear(); break;
        case Do::kTakeBack: hold.TakeBack(); break;
        case Do::kFlush: hold.Flush(); break;
        case Do::kFree:
          hold.Forget(channel(s.channel));
          libssh.Free(channel(s.channel));
          break;
        case Do::kNoReader:
          queue->receiver_gone = true;
          queue->Clear();
          break;
      }
      if (s.queue) {
        EXPECT_EQ(Show(*queue), *s.queue) << c.name << ", step " << i;
      }
    }
    EXPECT_EQ(hold.overrun(), c.overrun) << c.name;
  }
}

TEST(ClientHold, WithoutASessionDataIsConsumedAndDropped) {
  std::optional<QueueSender> none;
  int reads = 0;
  ClientHold hold(none, [&](ssh_channel, int) {
    ++reads;
    return std::string();
  });
  EXPECT_EQ(hold.Offer(nullptr, 0, "x"), Offered::kQueued);
  hold.TakeBack();
  hold.Flush();
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(hold.overrun());
}

}  // namespace
}  // namespace vorn::zuru
