/* The peer the plug-in host protocol is timed against: a raw TCP echo on
 * 127.0.0.1, in a process of its own as the plug-in host is. It accepts one
 * connection, switches Nagle off on it, and sends back every frame of the
 * given size as it came, until the client hangs up. Nothing is decoded,
 * nothing allocated per frame.
 *   tcp_echo <frame bytes>
 * Prints "port <n>" once it listens. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static int transfer(int fd, char *data, size_t size, int writing) {
  while (size > 0) {
    const ssize_t n = writing ? send(fd, data, size, MSG_NOSIGNAL) : recv(fd, data, size, 0);
    if (n <= 0) return 0;
    data += n;
    size -= (size_t)n;
  }
  return 1;
}

int main(int argc, char **argv) {
  const long frame = argc == 2 ? strtol(argv[1], NULL, 10) : 0;
  if (frame <= 0 || frame > (64L << 20)) {
    fprintf(stderr, "usage: tcp_echo <frame bytes, 1 to 64 MiB>\n");
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, (struct sockaddr *)&address, &length) != 0) {
    perror("tcp_echo");
    return 1;
  }
  printf("port %d\n", ntohs(address.sin_port));
  fflush(stdout);
  const int peer = accept(listener, NULL, NULL);
  close(listener);
  if (peer < 0) return 1;
  const int on = 1;
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char *buffer = malloc((size_t)frame);
  if (buffer == NULL) return 1;
  while (transfer(peer, buffer, (size_t)frame, 0) && transfer(peer, buffer, (size_t)frame, 1)) {
  }
  free(buffer);
  close(peer);
  return 0;
}
