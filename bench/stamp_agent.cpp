// stamp_agent: the small static agent the restart benchmarks supervise. The first thing it does
// in main() is read the monotonic clock; it appends "PID NANOSECONDS\n" to the file named by
// STAMP_FILE (one write, so lines of concurrent agents never mix), writes a newline to the
// descriptor named by STAMP_NOTIFY_FD when set (a readiness notification), and then waits for a
// signal. It keeps whatever descriptors it was given (an instance's lock file on descriptor 3).
// It ends by itself after STAMP_MAX_SECONDS (default 900), so that none outlives a crashed run.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (const char* path = getenv("STAMP_FILE")) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char line[64];
      int n = snprintf(line, sizeof line, "%d %lld\n", static_cast<int>(getpid()),
                       static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
      if (write(fd, line, static_cast<size_t>(n)) != n) return 1;
      close(fd);
    }
  }
  if (const char* notify = getenv("STAMP_NOTIFY_FD")) {
    int fd = atoi(notify);
    if (fd > 2 && write(fd, "\n", 1) == 1) close(fd);
  }
  const char* max = getenv("STAMP_MAX_SECONDS");
  alarm(max ? static_cast<unsigned>(atoi(max)) : 900u);
  for (;;) pause();
}
