/* The same question without blocking: a reflector_query driven by a poll(2)
 * loop, as an application's own event loop would drive it beside its other
 * descriptors (epoll, kqueue and libuv take the same descriptor and
 * timeout).
 *
 *   query_poll SERVER   a numeric address, 192.0.2.1 or [2001:db8::1]:1213
 *
 * Names are left out: resolving one blocks. */
#include <errno.h>
#include <poll.h>
#include <reflector/reflector.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SERVER\n", argv[0]);
    return 2;
  }
  reflector_endpoint server;
  reflector_query* query;
  if (reflector_endpoint_parse(argv[1], REFLECTOR_SERVICE_PORT, &server) != REFLECTOR_OK ||
      reflector_query_start(&server, NULL, &query) != REFLECTOR_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], reflector_last_error());
    return 1;
  }

  reflector_result result = {.size = sizeof result};
  int status;
  do {
    /* Readable, or the next retry is due: either way the query advances. */
    struct pollfd ready = {.fd = reflector_query_fd(query), .events = POLLIN};
    if (poll(&ready, 1, (int)reflector_query_wait_ms(query)) < 0 && errno != EINTR) {
      perror("poll");
      reflector_query_free(query);
      return 1;
    }
    status = reflector_query_advance(query, &result);
  } while (status == REFLECTOR_ERROR_PENDING);

  if (status != REFLECTOR_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], reflector_last_error());
    reflector_query_free(query);
    return 1;
  }
  char mapped[REFLECTOR_ENDPOINT_TEXT_SIZE];
  reflector_endpoint_format(&result.mapped, mapped, sizeof mapped);
  printf("%s\n", mapped);
  reflector_query_free(query);
  return 0;
}
