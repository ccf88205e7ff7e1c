// Log lines: their exact text from a time and a message, and writes that survive signals.
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using ostrel::LogLevel;

std::tm local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

struct LineCase {
  std::tm local;
  long nanoseconds;
  LogLevel level;
  std::string message;
  std::string line;
};

TEST(LogLine, IsStampLevelAndMessageWithTruncatedMilliseconds) {
  const std::string long_message(300, 'x');
  const LineCase cases[] = {
      {local_time(2026, 12, 16, 3, 4, 5), 42'900'000, LogLevel::INFO, "NVML initialized",
       "2026-12-16 03:04:05,042 INFO: NVML initialized\n"},
      // The last millisecond of a second stays in that second.
      {local_time(2026, 12, 31, 23, 59, 59), 999'999'000, LogLevel::WARNING, "late",
       "2026-12-31 23:59:59,999 WARNING: late\n"},
      {local_time(2027, 1, 2, 0, 0, 9), 0, LogLevel::ERROR, "No NVIDIA GPUs detected.",
       "2027-01-02 00:00:09,000 ERROR: No NVIDIA GPUs detected.\n"},
      {local_time(2026, 6, 1, 12, 30, 0), 1'000'000, LogLevel::DEBUG, "",
       "2026-06-01 12:30:00,001 DEBUG: \n"},
      // The message is text, not a format, and is never cut.
      {local_time(2026, 6, 1, 12, 30, 0), 999'999, LogLevel::INFO, "100% %s %n",
       "2026-06-01 12:30:00,000 INFO: 100% %s %n\n"},
      {local_time(2026, 6, 1, 12, 30, 0), 500'000'000, LogLevel::INFO, long_message,
       "2026-06-01 12:30:00,500 INFO: " + long_message + "\n"},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ostrel::format_log_line(c.local, c.nanoseconds, c.level, c.message), c.line);
  }
}

// --- write_all -------------------------------------------------------------------------------

std::atomic<int> g_interruptions{0};
extern "C" void count_interruption(int) {
  g_interruptions.fetch_add(1);
}

TEST(WriteAll, ResumesAfterInterruptedAndShortWritesUntilEveryByteIsOut) {
  // Without SA_RESTART, as the viewer installs its handlers: a signal during a blocked write
  // ends it early, with EINTR or with only part of the data written.
  struct sigaction interrupt {};
  interrupt.sa_handler = count_interruption;
  sigemptyset(&interrupt.sa_mask);
  interrupt.sa_flags = 0;
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &saved), 0);
  // A write to a pipe whose reader has gone then fails with EPIPE instead of ending the test.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction saved_pipe {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved_pipe), 0);
  g_interruptions = 0;

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 7 + i / 4096) % 251); // no period of the pipe's size

  std::atomic<bool> done{false};
  bool written = false;
  std::thread writer([&] {
    written = ostrel::write_all(fds[1], data);
    done = true;
    close(fds[1]);
  });

  // The reader starts only once the writer, blocked on the full pipe, has been interrupted a
  // number of times, and then reads slowly, so more signals arrive in the middle of writes.
  constexpr int BEFORE_READING = 20;
  std::string received;
  std::thread reader([&] {
    while (g_interruptions < BEFORE_READING && !done)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      } else if (!(n < 0 && errno == EINTR)) {
        break;
      }
      // More than was sent: stop, so that a writer repeating itself fails instead of hanging.
      if (received.size() > data.size())
        break;
    }
    close(fds[0]);
  });

  while (!done) {
    pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer.join();
  reader.join();
  sigaction(SIGUSR1, &saved, nullptr);
  sigaction(SIGPIPE, &saved_pipe, nullptr);

  EXPECT_GE(g_interruptions.load(), BEFORE_READING) << "the writer gave up at an interruption";
  EXPECT_TRUE(written);
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data) << "bytes lost, repeated or out of order";
}

TEST(WriteAll, FailsOnADescriptorThatCannotBeWritten) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(ostrel::write_all(fds[0], "line\n")); // the read end
  EXPECT_FALSE(ostrel::write_all(-1, "line\n"));
  close(fds[0]);
  close(fds[1]);
}

} // namespace
