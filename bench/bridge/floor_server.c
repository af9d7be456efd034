/* The floor for the bridge bench: the least a thread-per-connection server on
 * loopback can do to give the bridge's replies. One detached thread per
 * connection reads until the end of the head (4096 bytes at most), sends the
 * reply read from a file, shuts down its sending side and closes. With a cap,
 * connections beyond it get the busy reply from the accepting thread, as the
 * bridge does.
 *
 *   floor_server REPLY_FILE BUSY_FILE CAP     (CAP 0: no cap)
 * Prints the port it listens on, then serves until killed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char *reply;
static size_t reply_size;
static char *busy;
static size_t busy_size;
static atomic_long live;

static char *slurp(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f) {
    perror(path);
    exit(1);
  }
  static char chunk[1 << 16];
  *size = fread(chunk, 1, sizeof chunk, f);
  fclose(f);
  char *copy = malloc(*size);
  memcpy(copy, chunk, *size);
  return copy;
}

static void send_all(int fd, const char *bytes, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes += n;
    size -= (size_t)n;
  }
}

static void *serve(void *arg) {
  int fd = (int)(long)arg;
  char head[4096];
  size_t held = 0;
  while (held < sizeof head) {
    ssize_t n = recv(fd, head + held, sizeof head - held, 0);
    if (n <= 0) break;
    held += (size_t)n;
    if (held >= 4 && memmem(head, held, "\r\n\r\n", 4)) break;
  }
  send_all(fd, reply, reply_size);
  shutdown(fd, SHUT_WR);
  close(fd);
  atomic_fetch_sub(&live, 1);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: floor_server REPLY_FILE BUSY_FILE CAP\n");
    return 2;
  }
  reply = slurp(argv[1], &reply_size);
  busy = slurp(argv[2], &busy_size);
  const long cap = atol(argv[3]);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, (struct sockaddr *)&address, &length) != 0) {
    perror("listen");
    return 1;
  }
  printf("%u\n", ntohs(address.sin_port));
  fflush(stdout);

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (cap > 0 && atomic_fetch_add(&live, 1) >= cap) {
      atomic_fetch_sub(&live, 1);
      send_all(fd, busy, busy_size);
      shutdown(fd, SHUT_WR);
      close(fd);
      continue;
    }
    if (cap == 0) atomic_fetch_add(&live, 1);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, serve, (void *)(long)fd) != 0) {
      atomic_fetch_sub(&live, 1);
      close(fd);
    }
  }
}
