/* libreflector: ask a reflector which transport address it saw you from.
 *
 * The stable interface is this C header. Everything crosses it as plain
 * types: opaque handles, structs the caller owns, integers and C strings.
 * Nothing throws across it and nothing of C++ appears in it.
 *
 * Three ways to use it, from the lowest:
 *  - On the caller's own socket: reflector_request_start writes a request
 *    into a reflector_request the caller owns; the caller sends its bytes
 *    however it likes, passes every datagram it receives to
 *    reflector_request_check, and drives retries with reflector_retry_wait_ms.
 *    Nothing is allocated and no system call is made except the random
 *    transaction id.
 *  - Non-blocking: a reflector_query owns a socket, exposes its descriptor and
 *    its next deadline, and is advanced when the descriptor is readable or
 *    the deadline has passed (epoll, kqueue, libuv, asio, asyncio).
 *  - Blocking: reflector_query_endpoint / reflector_query_name, one server;
 *    reflector_query_servers, several servers and both families at once;
 *    reflector_nat_observe, the NAT's behaviour from two reflectors.
 *
 * Errors: every function that can fail returns a reflector_status, 0 for
 * success and a negative code otherwise. reflector_status_text names a code;
 * reflector_last_error gives the calling thread's message for its last
 * failure, with the detail (which name, which system call).
 *
 * Threads: the library has no shared mutable state. Distinct objects (a
 * reflector_request, a reflector_query) may be used from different threads
 * at once; one object is used by one thread at a time. The blocking calls
 * may run in many threads at once.
 *
 * Trust: a reply counts only when it comes from the server asked, has the
 * reply type of the request, its prefix and transaction id, and its length.
 * Everything else, and any further reply once one has been accepted, is
 * ignored and counted in reflector_ignored. */
#ifndef REFLECTOR_REFLECTOR_H
#define REFLECTOR_REFLECTOR_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define REFLECTOR_API __attribute__((visibility("default")))
#else
#define REFLECTOR_API
#endif

/* The port reflectors listen on. */
#define REFLECTOR_SERVICE_PORT 1213
/* The bytes of a request this library sends, and of the reply it accepts. */
#define REFLECTOR_MESSAGE_SIZE 40
/* Room for reflector_endpoint_format's text, with its terminating zero. */
#define REFLECTOR_ENDPOINT_TEXT_SIZE 48

typedef enum reflector_status {
  REFLECTOR_OK = 0,
  REFLECTOR_ERROR_ARGUMENT = -1,     /* a null pointer, a size field too small, a bad value */
  REFLECTOR_ERROR_BUFFER = -2,       /* a buffer too short for what is to be written */
  REFLECTOR_ERROR_NAME = -3,         /* a server or target that cannot be read or resolved */
  REFLECTOR_ERROR_TIMEOUT = -4,      /* every attempt went unanswered */
  REFLECTOR_ERROR_REFUSED = -5,      /* the server's host said nothing listens on the port */
  REFLECTOR_ERROR_SYSTEM = -6,       /* a system call failed; reflector_last_error says which */
  REFLECTOR_ERROR_NOT_ANSWER = -7,   /* the datagram is not the awaited reply; it was counted */
  REFLECTOR_ERROR_PENDING = -8,      /* not finished: wait for the descriptor or the deadline */
  REFLECTOR_ERROR_MEMORY = -9,       /* an object could not be allocated */
  REFLECTOR_ERROR_FAMILY = -10       /* no server of the family asked for */
} reflector_status;

/* The code's name, such as "timed out"; never null. */
REFLECTOR_API const char* reflector_status_text(int status);
/* The calling thread's message for its last failed call; "" when none. The
 * text stays valid until the thread's next call into the library. */
REFLECTOR_API const char* reflector_last_error(void);
/* The library's version, "MAJOR.MINOR.PATCH". */
REFLECTOR_API const char* reflector_version(void);

/* A transport address as the protocol carries it: an IPv6 address in network
 * order, an IPv4 one as ::ffff:a.b.c.d, and the port in host order. */
typedef struct reflector_endpoint {
  uint8_t address[16];
  uint16_t port;
} reflector_endpoint;

/* 1 when the endpoint is an IPv4-mapped address, else 0. */
REFLECTOR_API int reflector_endpoint_is_ipv4(const reflector_endpoint* endpoint);
/* Reads numeric text, "192.0.2.1", "192.0.2.1:5000", "2001:db8::1" or
 * "[2001:db8::1]:5000"; default_port is used when the text has none. Never
 * resolves a name, so it never blocks. */
REFLECTOR_API int reflector_endpoint_parse(const char* text, uint16_t default_port,
                                           reflector_endpoint* out);
/* Resolves a host name or numeric text as reflector_endpoint_parse does
 * (blocking). family: AF_UNSPEC, AF_INET or AF_INET6. Writes up to capacity
 * distinct endpoints, in the system's order of preference, and the number
 * written to *count; addresses beyond capacity are left out. */
REFLECTOR_API int reflector_endpoint_resolve(const char* text, uint16_t default_port, int family,
                                             reflector_endpoint* out, size_t capacity,
                                             size_t* count);
/* "192.0.2.1:5000" or "[2001:db8::1]:5000" into text (at least
 * REFLECTOR_ENDPOINT_TEXT_SIZE bytes to be sure). */
REFLECTOR_API int reflector_endpoint_format(const reflector_endpoint* endpoint, char* text,
                                            size_t size);
/* To a sockaddr of the family: AF_INET (IPv4 endpoints only) or AF_INET6. */
REFLECTOR_API int reflector_endpoint_to_sockaddr(const reflector_endpoint* endpoint, int family,
                                                 struct sockaddr_storage* out,
                                                 socklen_t* length);
REFLECTOR_API int reflector_endpoint_from_sockaddr(const struct sockaddr* address,
                                                   socklen_t length, reflector_endpoint* out);
/* 1 when a reflector would send a FORWARD_REPLY to this target (port 1024 or
 * above, no loopback, private, link-local, multicast, unspecified or
 * broadcast address), else 0. */
REFLECTOR_API int reflector_forward_target_allowed(const reflector_endpoint* target);

/* How a request is retried. Set size to sizeof(reflector_options), or call
 * reflector_options_init, which also sets the defaults. */
typedef struct reflector_options {
  uint32_t size;
  uint32_t attempts;          /* sends, at least 1; default 3 */
  uint32_t first_wait_ms;     /* the wait after the first send, at least 1; default 500 */
  uint32_t longest_wait_ms;   /* each wait doubles up to this; default 60000 */
} reflector_options;

REFLECTOR_API void reflector_options_init(reflector_options* options);
/* The retransmission schedule, a pure function: how long to wait for the
 * answer after send number attempt (1 for the first); 0 once attempt is past
 * the last, when the request has timed out. options may be null for the
 * defaults. */
REFLECTOR_API uint32_t reflector_retry_wait_ms(const reflector_options* options, uint32_t attempt);

/* The datagrams a request ignored, by reason. */
typedef struct reflector_ignored {
  uint64_t not_reply;          /* too short, another magic, or not the reply type */
  uint64_t other_source;       /* from another address or port than the server asked */
  uint64_t other_transaction;  /* another prefix or transaction id */
  uint64_t other_length;       /* another length than the request's */
  uint64_t late;               /* a further answer after one was accepted */
} reflector_ignored;

/* One QUERY or FORWARD on the caller's socket. The caller owns the struct
 * and the socket; the library reads and writes only the struct. */
typedef struct reflector_request {
  uint32_t size;                         /* sizeof(reflector_request) */
  uint16_t type;                         /* 0x0001 QUERY or 0x0002 FORWARD */
  uint8_t answered;                      /* 1 once a reply has been accepted */
  uint8_t reserved;
  reflector_endpoint server;             /* the reflector asked */
  uint8_t message[REFLECTOR_MESSAGE_SIZE]; /* the bytes to send, again on each retry */
  reflector_ignored ignored;
} reflector_request;

/* A QUERY to server, with a prefix and transaction id from the system's
 * random source. Send request->message (REFLECTOR_MESSAGE_SIZE bytes). */
REFLECTOR_API int reflector_request_start(reflector_request* request,
                                          const reflector_endpoint* server);
/* A FORWARD to server that asks it to tell target this socket's address. It
 * does not refuse a target the reflector would drop: check that with
 * reflector_forward_target_allowed. */
REFLECTOR_API int reflector_forward_start(reflector_request* request,
                                          const reflector_endpoint* server,
                                          const reflector_endpoint* target);
/* Whether a received datagram answers the request. REFLECTOR_OK: it does,
 * and *endpoint (may be null) is the address the reply carries, for a QUERY
 * the caller's own as the server saw it. REFLECTOR_ERROR_NOT_ANSWER: it does
 * not, and request->ignored counts why. from is the datagram's source. A
 * FORWARD's reply goes to the target, not the requester: the target checks
 * it with this call if it knows the request, else with
 * reflector_forward_reply_read. */
REFLECTOR_API int reflector_request_check(reflector_request* request, const void* datagram,
                                          size_t length, const reflector_endpoint* from,
                                          reflector_endpoint* endpoint);
/* A FORWARD_REPLY that arrived at a target: REFLECTOR_OK when it is one,
 * from server (may be null to take any reflector), and *requester is the
 * address the reflector saw the FORWARD come from. REFLECTOR_ERROR_NOT_ANSWER
 * otherwise. */
REFLECTOR_API int reflector_forward_reply_read(const void* datagram, size_t length,
                                               const reflector_endpoint* from,
                                               const reflector_endpoint* server,
                                               reflector_endpoint* requester);

/* What a finished QUERY found. */
typedef struct reflector_result {
  uint32_t size;                 /* sizeof(reflector_result) */
  uint32_t attempts;             /* sends it took */
  reflector_endpoint server;     /* the reflector that answered */
  reflector_endpoint mapped;     /* the querying socket as that reflector saw it */
  double round_trip_ms;          /* from just before the answered send to the reply */
  reflector_ignored ignored;
} reflector_result;

/* Blocking: QUERY server from a socket of the library's own, connected to
 * it, so that a closed port ends the call with REFLECTOR_ERROR_REFUSED.
 * options may be null for the defaults. */
REFLECTOR_API int reflector_query_endpoint(const reflector_endpoint* server,
                                           const reflector_options* options,
                                           reflector_result* result);
/* As reflector_query_endpoint, after resolving text (port 1213 unless it
 * names one) in family (AF_UNSPEC, AF_INET, AF_INET6); the first address it
 * resolves to is asked. */
REFLECTOR_API int reflector_query_name(const char* text, int family,
                                       const reflector_options* options,
                                       reflector_result* result);
/* Blocking, on the caller's socket fd (bound or not, of the server's
 * family, or AF_INET6 for either): the mapping of that socket. Datagrams
 * that arrive meanwhile and are not the answer are read and dropped; use
 * reflector_request_* to keep them. */
REFLECTOR_API int reflector_query_on_socket(int fd, const reflector_endpoint* server,
                                            const reflector_options* options,
                                            reflector_result* result);

/* Several servers and both families at once: every server is asked from one
 * socket per family (so their answers describe one mapping per family), and
 * the call returns once each family has its first answer or has timed out.
 * A later answer that differs from the first of its family sets
 * disagreed_*: the NAT maps per destination, or the servers sit behind
 * different routes. Answers still under way when a family is done are not
 * awaited. REFLECTOR_OK when any family was answered. */
typedef struct reflector_answers {
  uint32_t size;                 /* sizeof(reflector_answers) */
  uint8_t have_ipv4;
  uint8_t have_ipv6;
  uint8_t disagreed_ipv4;
  uint8_t disagreed_ipv6;
  reflector_result ipv4;
  reflector_result ipv6;
} reflector_answers;

REFLECTOR_API int reflector_query_servers(const reflector_endpoint* servers, size_t count,
                                          const reflector_options* options,
                                          reflector_answers* answers);

/* Non-blocking: a QUERY on a socket of its own. Opaque; one per request. */
typedef struct reflector_query reflector_query;

/* Opens a non-blocking socket connected to server and sends the first
 * attempt. Never blocks. */
REFLECTOR_API int reflector_query_start(const reflector_endpoint* server,
                                        const reflector_options* options, reflector_query** out);
/* The descriptor to wait on for readability; owned by the query. */
REFLECTOR_API int reflector_query_fd(const reflector_query* query);
/* Milliseconds until the next deadline on CLOCK_MONOTONIC (0 when it has
 * passed): the timeout for epoll_wait, kevent or a timer. */
REFLECTOR_API uint32_t reflector_query_wait_ms(const reflector_query* query);
/* Reads what has arrived, and sends again when the deadline has passed.
 * REFLECTOR_ERROR_PENDING: wait again. REFLECTOR_OK: *result holds the
 * answer. REFLECTOR_ERROR_TIMEOUT or _REFUSED: finished without one. Once
 * finished it returns the same status again. */
REFLECTOR_API int reflector_query_advance(reflector_query* query, reflector_result* result);
/* Closes the socket and frees the query; null is ignored. */
REFLECTOR_API void reflector_query_free(reflector_query* query);

/* The NAT before this host, seen through two reflectors on different
 * addresses (one family). It needs a reflector that forwards: filtering is
 * probed by asking B to FORWARD to a mapping only A has seen. */
typedef enum reflector_translation {
  REFLECTOR_TRANSLATION_NONE = 0,
  REFLECTOR_TRANSLATION_BOTH = 1,
  REFLECTOR_TRANSLATION_ONLY_TO_A = 2,
  REFLECTOR_TRANSLATION_ONLY_TO_B = 3
} reflector_translation;

typedef enum reflector_behaviour {
  REFLECTOR_ENDPOINT_INDEPENDENT = 0,
  REFLECTOR_ENDPOINT_DEPENDENT = 1,
  REFLECTOR_INCONCLUSIVE = 2
} reflector_behaviour;

/* Why two mappings could not be compared, when they could not. */
typedef enum reflector_mapping_doubt {
  REFLECTOR_DOUBT_NONE = 0,
  REFLECTOR_DOUBT_DIFFERENT_LOCAL_ADDRESSES = 1,
  REFLECTOR_DOUBT_TRANSLATED_ON_ONE_ROUTE = 2
} reflector_mapping_doubt;

typedef struct reflector_nat_report {
  uint32_t size;                        /* sizeof(reflector_nat_report) */
  /* What was seen. The probing socket as this host sees it, on the route to
   * A and to B (the system may pick another source address for each). */
  reflector_endpoint local;
  reflector_endpoint local_towards_b;
  reflector_endpoint mapped_by_a;
  reflector_endpoint mapped_by_b;
  /* Whether FORWARD_REPLYs from B and, as the control, from A reached a
   * socket that only A had been sent to. */
  uint8_t forward_from_b_arrived;
  uint8_t control_from_a_arrived;
  /* What it means (reflector_nat_classify). */
  uint8_t translation;                  /* reflector_translation */
  uint8_t mapping;                      /* reflector_behaviour */
  uint8_t mapping_doubt;                /* reflector_mapping_doubt */
  uint8_t filtering;                    /* reflector_behaviour */
} reflector_nat_report;

/* Blocking: observes and classifies. Each server is first asked on a
 * connected socket of its own, so a closed port is REFLECTOR_ERROR_REFUSED
 * at once; a silent server is REFLECTOR_ERROR_TIMEOUT. a and b must be of
 * one family (else REFLECTOR_ERROR_FAMILY) and on different addresses
 * (else REFLECTOR_ERROR_ARGUMENT). */
REFLECTOR_API int reflector_nat_observe(const reflector_endpoint* a, const reflector_endpoint* b,
                                        const reflector_options* options,
                                        reflector_nat_report* report);
/* The pure reasoning: fills translation, mapping, mapping_doubt and
 * filtering from the observations in report. Mappings compare only when
 * both left one local address and both routes translated; filtering is
 * inconclusive when even the control through A did not arrive. Limits: both
 * reflectors answer from port 1213, so address-dependent and
 * address-and-port-dependent behaviour look alike; mapping lifetime, port
 * preservation and hairpinning are not measured; a reflector forwards to no
 * loopback, private or link-local address, so behind no NAT on a private
 * network filtering is inconclusive; and a firewall's filter looks like a
 * NAT's. */
REFLECTOR_API int reflector_nat_classify(reflector_nat_report* report);
/* Words for the verdicts, as `reflect nat` prints them; never null. */
REFLECTOR_API const char* reflector_translation_text(int translation);
REFLECTOR_API const char* reflector_behaviour_text(int behaviour);
REFLECTOR_API const char* reflector_mapping_doubt_text(int doubt);

#ifdef __cplusplus
}
#endif

#endif
