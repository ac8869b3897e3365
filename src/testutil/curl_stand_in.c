/* Stand-ins for libcurl, which the tests load in its place: each stands in
   for a flaw that lets a server run code in the download process. The
   download process asks a libcurl for its version before anything else, so
   that is where each acts; none has another function. Built once plain,
   and once for each of these definitions:
     (none)             reports version 7.79.1, older than the download needs;
     STAND_IN_KILLED    the process is killed, as any program of its user could;
     STAND_IN_STOPPED   the process is stopped, as any program of its user could;
     STAND_IN_LINGERING leaves two processes that hold the report pipe open,
                        one of them stopped, and reports their ids;
     STAND_IN_SESSION   reports whether it can open a terminal and whether its
                        session is its own, not its parent's;
     STAND_IN_EMPTY     reports an error without a text;
     STAND_IN_IDS       reports the user and group it runs as;
     STAND_IN_ATTACK    sends SIGTERM to every process it may (kill(-1)), as an
                        attack on the other programs of its user would, and
                        reports its user and the outcome;
     STAND_IN_ESCAPING  leaves two processes out of the download's process
                        group: one in a session of its own that, after a
                        moment, stops every process of its user again and
                        again, one in a process group of its own; and reports
                        their ids;
     STAND_IN_STOPPING  leaves a process in a session of its own that, once the
                        download process has ended, stops every process of its
                        user without a pause, and reports its id. */
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* An error report on descriptor 3, as the download process frames one. */
__attribute__((unused)) static void report(const char* text) {
  unsigned char header[9] = {'E'};
  uint64_t size = strlen(text);
  for (int i = 1; i < 9; ++i, size >>= 8) header[i] = (unsigned char)(size & 0xff);
  if (write(3, header, sizeof header) == (ssize_t)sizeof header) {
    ssize_t ignored = write(3, text, strlen(text));
    (void)ignored;
  }
}

curl_version_info_data* curl_version_info(CURLversion stamp) {
  static curl_version_info_data info;
  char text[128];
  (void)stamp;
  (void)text;
#if defined(STAND_IN_KILLED)
  raise(SIGKILL);
#elif defined(STAND_IN_STOPPED)
  raise(SIGSTOP);
#elif defined(STAND_IN_LINGERING)
  pid_t holders[2];
  for (int i = 0; i < 2; ++i) {
    holders[i] = fork();
    if (holders[i] == 0) {
      if (i == 1) raise(SIGSTOP);
      for (;;) pause();
    }
  }
  snprintf(text, sizeof text, "lingering %d %d", (int)holders[0], (int)holders[1]);
  report(text);
  _exit(0);
#elif defined(STAND_IN_SESSION)
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  const int own = getsid(0) == getpid() && getsid(getppid()) != getsid(0);
  snprintf(text, sizeof text, "tty:%s session:%s", tty >= 0 ? "yes" : "no", own ? "own" : "inherited");
  report(text);
  _exit(0);
#elif defined(STAND_IN_EMPTY)
  report("");
  _exit(0);
#elif defined(STAND_IN_IDS)
  snprintf(text, sizeof text, "uid %d gid %d", (int)getuid(), (int)getgid());
  report(text);
  _exit(0);
#elif defined(STAND_IN_ATTACK)
  const int sent = kill(-1, SIGTERM);
  snprintf(text, sizeof text, "attack uid %d: %s", (int)getuid(), sent == 0 ? "sent" : strerror(errno));
  report(text);
  _exit(0);
#elif defined(STAND_IN_ESCAPING)
  const pid_t stopper = fork();
  if (stopper == 0) {
    setsid();
    const struct timespec moment = {0, 300 * 1000 * 1000}, pause_ = {0, 10 * 1000 * 1000};
    nanosleep(&moment, NULL);
    for (;;) {
      kill(-1, SIGSTOP);
      nanosleep(&pause_, NULL);
    }
  }
  const pid_t apart = fork();
  if (apart == 0) {
    setpgid(0, 0);
    for (;;) pause();
  }
  snprintf(text, sizeof text, "escaping %d %d", (int)stopper, (int)apart);
  report(text);
  _exit(0);
#elif defined(STAND_IN_STOPPING)
  const pid_t parent = getpid(), stopper = fork();
  if (stopper == 0) {
    setsid();
    while (getppid() == parent) {
    }
    for (;;) kill(-1, SIGSTOP);
  }
  snprintf(text, sizeof text, "stopping %d", (int)stopper);
  report(text);
  _exit(0);
#endif
  info.age = CURLVERSION_NOW;
  info.version = "7.79.1";
  info.version_num = 0x074f01;
  return &info;
}
