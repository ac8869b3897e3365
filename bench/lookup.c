/* Looks up each name given with getaddrinfo, as curl and most programs ask
   (any address family, stream sockets), and prints nothing: the C library's
   own cost, for a C library that has no getent of its own (musl).
     lookup NAME...
   Exits 0 whether or not a name resolves. */
#include <netdb.h>
#include <stddef.h>
#include <sys/socket.h>

int main(int argc, char** argv) {
  struct addrinfo hints = {0};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  for (int i = 1; i < argc; ++i) {
    struct addrinfo* found = NULL;
    if (getaddrinfo(argv[i], NULL, &hints, &found) == 0) freeaddrinfo(found);
  }
  return 0;
}
