/*
 * Runs OpenLogFile against real files in a temporary directory and StripAnsi against a table of
 * strings. The LogFile fixture builds the directory and a victim file before each test and removes
 * them after it. The tests then check that an old log is emptied, that large offsets work, and
 * that a name which is not a plain file is refused with the victim unchanged.
 */
#include "vorn-a-test/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vorn::atest {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::path(::testing::TempDir()) / ("atest-log-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    victim_ = dir_ / "victim";
    std::ofstream(victim_) << "precious";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, victim_;
};

TEST_F(LogFile, CreatesMissingDirectoryAndEmptiesOldLog) {
  auto sub = dir_ / "a" / "b";
  auto fd = OpenLogFile(sub.string());
  ASSERT_TRUE(fd.ok()) << fd.error();
  ASSERT_EQ(::write(fd->get(), "x", 1), 1);
  // Closes the first descriptor, so the second open meets a log left by a finished run.
  fd->reset();
  std::ofstream(sub / "vorn-a-test.log", std::ios::app) << "old run";
  auto again = OpenLogFile(sub.string());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(ReadAll(sub / "vorn-a-test.log"), "");
}

TEST_F(LogFile, OldLogOfThreeGigabytesIsEmptiedAndWritesGoPastTwo) {
  // A sparse file: 32-bit off_t fails fstat on it (EOVERFLOW) and cannot
  // write past 2 GiB.
  const off_t three_gib = off_t{3} << 30;
  auto log = dir_ / "vorn-a-test.log";
  {
    std::ofstream(log) << "old";
  }
  // Here truncate extends the file, leaving a hole instead of writing 3 GiB to disk.
  ASSERT_EQ(::truncate(log.c_str(), three_gib), 0) << strerror(errno);
  auto fd = OpenLogFile(dir_.string());
  ASSERT_TRUE(fd.ok()) << fd.error();
  EXPECT_EQ(fs::file_size(log), 0u);
  const off_t past_two = (off_t{2} << 30) + 4096;
  ASSERT_EQ(::pwrite(fd->get(), "x", 1, past_two), 1) << strerror(errno);
  struct stat st;
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  // One byte written at an offset makes the size that offset plus one.
  EXPECT_EQ(st.st_size, past_two + 1);
}

TEST_F(LogFile, PlantedNamesAreRefusedAndLeftAlone) {
  // Each case stops at a different point: O_NOFOLLOW fails on the symbolic link, the link count
  // gives away the hard link, a fifo without a reader fails a non-blocking write open, and a
  // directory cannot be opened for writing.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"symbolic link", [&](const fs::path& p) { fs::create_symlink(victim_, p); }},
      {"hard link", [&](const fs::path& p) { fs::create_hard_link(victim_, p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (auto& c : cases) {
    auto log = dir_ / "vorn-a-test.log";
    // Removes the name planted by the previous case; for a symbolic link the link itself goes, not
    // the victim.
    fs::remove_all(log);
    c.plant(log);
    auto fd = OpenLogFile(dir_.string());
    EXPECT_FALSE(fd.ok()) << c.what;
    EXPECT_EQ(ReadAll(victim_), "precious") << c.what;
  }
}

TEST(StripAnsi, RemovesEscapeSequences) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"\x1b[31mred\x1b[0m text", "red text"},
      {"a\x1b[1;38;5;196mb", "ab"},
      {"\x1b]0;title\x07rest", "rest"},
      {"\x1b]8;;http://x\x1b\\link", "link"},
      {"x\x1b" "7y", "xy"},
  };
  for (auto& c : cases) EXPECT_EQ(StripAnsi(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorn::atest
