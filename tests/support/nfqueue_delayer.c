// Holds every datagram an NFQUEUE rule hands it for a random time, uniform in
// BASE_MS ± SPREAD_MS, then lets it through: a link that delays and reorders.
// Prints one line per datagram once it is released, in the order of release:
// "released ARRIVAL_INDEX DELAY_US", so a test can tell what overtook what.
//
//   nfqueue_delayer QUEUE_NUM BASE_MS SPREAD_MS SEED
//
// Runs until SIGTERM or SIGINT; prints "ready" once it listens.
#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Held datagrams; the kernel's queue holds 1024 by default, so this is ample.
#define MAX_HELD 4096

struct held {
  uint32_t packet_id;
  uint64_t arrival_index;
  int64_t release_us;
  int64_t delay_us;
};

static struct held held[MAX_HELD];
static size_t held_count;
static uint64_t arrivals;
static double base_us;
static double spread_us;
static volatile sig_atomic_t stopping;

static int64_t now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static int on_packet(struct nfq_q_handle *queue, struct nfgenmsg *message, struct nfq_data *data, void *context) {
  (void)message;
  (void)context;
  struct nfqnl_msg_packet_hdr *header = nfq_get_msg_packet_hdr(data);
  if (header == NULL) return 0;
  uint32_t id = ntohl(header->packet_id);
  if (held_count == MAX_HELD) return nfq_set_verdict(queue, id, NF_ACCEPT, 0, NULL);
  double unit = (double)random() / ((double)RAND_MAX + 1.0);
  int64_t delay = (int64_t)(base_us - spread_us + 2.0 * spread_us * unit);
  if (delay < 0) delay = 0;
  held[held_count++] = (struct held){id, arrivals++, now_us() + delay, delay};
  return 0;
}

static void on_signal(int signal_number) {
  (void)signal_number;
  stopping = 1;
}

// Releases every datagram that is due, earliest first; returns the wait in
// milliseconds until the next one is, or -1 when none is held.
static int release_due(struct nfq_q_handle *queue) {
  for (;;) {
    if (held_count == 0) return -1;
    size_t first = 0;
    for (size_t i = 1; i < held_count; ++i) {
      if (held[i].release_us < held[first].release_us) first = i;
    }
    int64_t wait = held[first].release_us - now_us();
    if (wait > 0) return (int)((wait + 999) / 1000);
    nfq_set_verdict(queue, held[first].packet_id, NF_ACCEPT, 0, NULL);
    printf("released %llu %lld\n", (unsigned long long)held[first].arrival_index, (long long)held[first].delay_us);
    held[first] = held[--held_count];
  }
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s QUEUE_NUM BASE_MS SPREAD_MS SEED\n", argv[0]);
    return 2;
  }
  int queue_num = atoi(argv[1]);
  base_us = atof(argv[2]) * 1000.0;
  spread_us = atof(argv[3]) * 1000.0;
  srandom((unsigned)strtoul(argv[4], NULL, 10));
  setvbuf(stdout, NULL, _IOLBF, 0);

  struct nfq_handle *handle = nfq_open();
  if (handle == NULL) {
    perror("nfq_open");
    return 1;
  }
  struct nfq_q_handle *queue = nfq_create_queue(handle, (uint16_t)queue_num, on_packet, NULL);
  if (queue == NULL || nfq_set_mode(queue, NFQNL_COPY_META, 0) < 0) {
    perror("nfq_create_queue");
    return 1;
  }
  struct sigaction action = {0};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  printf("ready\n");

  int fd = nfq_fd(handle);
  char buffer[65536];
  while (!stopping) {
    int timeout = release_due(queue);
    struct pollfd pfd = {.fd = fd, .events = POLLIN};
    int ready = poll(&pfd, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      perror("poll");
      return 1;
    }
    if (ready == 0) continue;
    ssize_t length = recv(fd, buffer, sizeof buffer, 0);
    if (length < 0) {
      if (errno == EINTR || errno == ENOBUFS) continue;
      perror("recv");
      return 1;
    }
    nfq_handle_packet(handle, buffer, (int)length);
  }
  // Nothing is left held in the kernel's queue.
  for (size_t i = 0; i < held_count; ++i) nfq_set_verdict(queue, held[i].packet_id, NF_ACCEPT, 0, NULL);
  nfq_destroy_queue(queue);
  nfq_close(handle);
  return 0;
}
