// Counting the entries of a directory with raw getdents64 reads: no allocation, no name copies.
// Written in the C subset on purpose (a plain routine with one static buffer).
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sys/ps/ps.h"

namespace {

enum { kDentBuffer = 262144, kRecLenOffset = 16, kMinRecord = 21 };

alignas(8) char dentBuf[kDentBuffer];
pthread_mutex_t dentMu = PTHREAD_MUTEX_INITIALIZER;

int countLocked(int fd) {
  int count = 0;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, dentBuf, sizeof dentBuf);
    if (n == 0) return count < 2 ? 0 : count - 2;
    if (n < 0 || n < kMinRecord) return 0;
    long pos = 0;
    while (pos < n) {
      uint16_t reclen;
      memcpy(&reclen, dentBuf + pos + kRecLenOffset, sizeof reclen);
      if (reclen < kMinRecord) return 0;
      count++;
      pos += reclen;
      if (pos < n && n - pos < kMinRecord) return 0;
    }
  }
}

}  // namespace

extern "C" int getDentCount(int fd) {
  pthread_mutex_lock(&dentMu);
  int n = countLocked(fd);
  pthread_mutex_unlock(&dentMu);
  return n;
}
