// curl_floor: the memory floor of a program that uses libcurl. It initialises libcurl, makes one
// GET request, prints "status N" (0 when the request failed) on standard output, and then sleeps
// until SIGTERM or SIGINT, or at most SECONDS (default 3600).
//
//   CURL_FLOOR_TOKEN=TOKEN [CURL_FLOOR_CAINFO=PEM] curl_floor URL [SECONDS]
//
// With CURL_FLOOR_TOKEN set the request carries "Authorization: Bearer TOKEN" (the token is
// taken from the environment so that it does not show in the process list); with
// CURL_FLOOR_CAINFO an HTTPS server is checked against the certificates of that file. Nothing else of the daemon is
// linked in, so its figures are what libcurl, OpenSSL and the C++ runtime cost by themselves.
//
// Built as curl_floor_sd_notify it also links libsystemd and, after the request, sends READY=1,
// STATUS= and WATCHDOG=1 with sd_notify to a datagram socket of its own (NOTIFY_SOCKET), reads
// them back and prints "notified N" (the datagrams received): the floor plus what libsystemd's
// sd_notify costs a program that links it.
#include <curl/curl.h>
#include <signal.h>
#ifdef CURL_FLOOR_SD_NOTIFY
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

// libsystemd's own declaration (sd-daemon.h); the library is linked, its headers are not needed.
extern "C" int sd_notify(int unset_environment, const char* state);
#endif

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

std::size_t discard(char*, std::size_t size, std::size_t nmemb, void*) { return size * nmemb; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: CURL_FLOOR_TOKEN=TOKEN curl_floor URL [SECONDS]\n");
    return 2;
  }
  const long seconds = argc >= 3 ? std::atol(argv[2]) : 3600;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  long status = 0;
  if (h != nullptr) {
    struct curl_slist* headers = nullptr;
    if (const char* token = std::getenv("CURL_FLOOR_TOKEN"); token != nullptr && *token != '\0') {
      headers = curl_slist_append(headers, ("Authorization: Bearer " + std::string(token)).c_str());
    }
    curl_easy_setopt(h, CURLOPT_URL, argv[1]);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    if (const char* ca = std::getenv("CURL_FLOOR_CAINFO"); ca != nullptr && *ca != '\0') {
      curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    }
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }
  std::printf("status %ld\n", status);
#ifdef CURL_FLOOR_SD_NOTIFY
  {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "/tmp/curl_floor_sd_notify.%d", static_cast<int>(getpid()));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int received = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      setenv("NOTIFY_SOCKET", a.sun_path, 1);
      for (const char* m : {"READY=1\nSTATUS=supervising 1 agent", "WATCHDOG=1"}) {
        char buf[256];
        if (sd_notify(0, m) > 0 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) received++;
      }
      unlink(a.sun_path);
    }
    if (fd >= 0) close(fd);
    std::printf("notified %d\n", received);
  }
#endif
  std::fflush(stdout);

  struct timespec limit = {seconds > 0 ? seconds : 3600, 0};
  sigtimedwait(&stop, nullptr, &limit);
  curl_global_cleanup();
  return status == 0 ? 1 : 0;
}
