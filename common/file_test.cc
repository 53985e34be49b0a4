/*
 * Exercises file reading against real files, a directory, a socket and a device. The fixture gives
 * each of its tests a fresh directory and Write puts the input there. Expected errors are compared
 * in full, so their exact wording is held fixed.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/fd.h"

namespace vorn {
namespace {

class ReadWholeFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "/read-whole-file-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // Binary mode and a std::string keep zero bytes, which the "binary" case relies on.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(ReadWholeFileTest, GivesEveryByte) {
  std::string large(200000, 'x');  // several reads
  // 200000 bytes need four reads of the 65536-byte buffer, and the values set every 997 bytes help
  // to show a piece lost or out of order.
  for (size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>(i % 256);
  static const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"text", "return { port = 1 }\n"},
      {"binary", std::string("\0\xff\n\x80", 4)},
      {"large", large},
  };
  for (const auto& c : cases) {
    auto r = ReadWholeFile(Write(c.name, c.content));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.content) << c.name;
  }
}

TEST_F(ReadWholeFileTest, ErrorsNameTheStepAndThePath) {
  static const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir_ + "/absent", "open " + dir_ + "/absent: No such file or directory (os error 2)"},
      {dir_, "read " + dir_ + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto r = ReadWholeFile(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ReadToEnd, ReadsAStreamUntilItsWriterCloses) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd reader(sv[0]), writer(sv[1]);
  // The thread takes over the descriptor and closes it, as the reader sees the end only when no
  // writer is left open.
  std::thread feed([fd = writer.release()] {
    for (int i = 0; i < 3; ++i) {
      (void)!::write(fd, "part ", 5);
      // Pauses so that the parts tend to arrive in separate reads.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
  });
  auto r = ReadToEnd(reader.get(), "the socket");
  feed.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "part part part ");

  // A valid descriptor without read access makes read itself fail, with EBADF.
  UniqueFd write_only(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto failed = ReadToEnd(write_only.get(), "/dev/null");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "read /dev/null: Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace vorn
