/* Asks a reflector how it sees this host: the address and port its
 * datagram came from, outside any address translator.
 *
 *   query SERVER      a name or address, port 1213 unless it names one
 *
 * reflector_query_name blocks until the answer comes or the last retry has
 * gone unanswered (3 sends over 3.5 s by default). */
#include <reflector/reflector.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SERVER\n", argv[0]);
    return 2;
  }
  reflector_result result = {.size = sizeof result};
  if (reflector_query_name(argv[1], AF_UNSPEC, NULL, &result) != REFLECTOR_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], reflector_last_error());
    return 1;
  }
  char mapped[REFLECTOR_ENDPOINT_TEXT_SIZE];
  reflector_endpoint_format(&result.mapped, mapped, sizeof mapped);
  printf("%s\n", mapped);
  return 0;
}
