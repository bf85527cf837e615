// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenix-bench-wait: what one way of sleeping until a socket is readable costs the thread
// that sleeps. Two threads play ping-pong over a Unix socket pair, as a client and a server do
// through the bus, and the server side waits between messages in one of three ways:
//   poll on three   poll() on the socket, an eventfd and a signalfd, as a loop that also
//                   takes hand-overs from other threads and Unix signals would;
//   epoll           epoll_wait() on an epoll descriptor holding those same three;
//   ppoll on one    ppoll() on the socket alone, as sd_bus_wait() does.
// The ways take turns, round after round, so that a busy spell of the machine falls on each
// alike. For each it prints the server thread's CPU time per round trip: the median of the
// rounds and every round.
//
//   hardenix-bench-wait [rounds] [round trips per round]      (defaults: 8, 100000)
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace {

enum class Way { kPollOnThree, kEpoll, kPpollOnOne };
struct NamedWay {
  Way way;
  const char* name;
};
constexpr std::array<NamedWay, 3> kWays = {{
    {Way::kPollOnThree, "poll on three"},
    {Way::kEpoll, "epoll"},
    {Way::kPpollOnOne, "ppoll on one"},
}};
constexpr size_t kMessageSize = 16;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The descriptors of one round: the socket pair and what a loop waits on besides the socket.
class Descriptors {
 public:
  Descriptors() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair_) < 0) Fail();
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    signal_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (wake_ < 0 || signal_ < 0 || epoll_ < 0) Fail();
    for (int fd : {pair_[1], wake_, signal_}) {
      epoll_event watch{};
      watch.events = EPOLLIN;
      watch.data.fd = fd;
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &watch) < 0) Fail();
    }
  }
  ~Descriptors() {
    for (int fd : {pair_[0], pair_[1], wake_, signal_, epoll_}) close(fd);
  }
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;

  int Client() const { return pair_[0]; }
  int Server() const { return pair_[1]; }

  void Wait(Way way) const {
    switch (way) {
      case Way::kPollOnThree: {
        pollfd fds[3] = {{pair_[1], POLLIN, 0}, {wake_, POLLIN, 0}, {signal_, POLLIN, 0}};
        poll(fds, 3, -1);
        return;
      }
      case Way::kEpoll: {
        epoll_event ready[3];
        epoll_wait(epoll_, ready, 3, -1);
        return;
      }
      case Way::kPpollOnOne: {
        pollfd fd = {pair_[1], POLLIN, 0};
        ppoll(&fd, 1, nullptr, nullptr);
        return;
      }
    }
  }

 private:
  [[noreturn]] static void Fail() {
    std::perror("hardenix-bench-wait");
    std::exit(2);
  }

  int pair_[2] = {-1, -1};
  int wake_ = -1;
  int signal_ = -1;
  int epoll_ = -1;
};

// Reads one message from the non-blocking `fd`, waiting with `wait` while there is none.
template <class WaitFn>
void Receive(int fd, WaitFn wait) {
  char buffer[kMessageSize];
  while (read(fd, buffer, sizeof buffer) <= 0) wait();
}

void Send(int fd) {
  const char message[kMessageSize] = {};
  if (write(fd, message, sizeof message) != sizeof message) std::abort();
}

// Microseconds of the server thread's CPU per round trip.
double Round(Way way, int trips) {
  const Descriptors fds;
  double serverSeconds = 0;
  std::thread server([&] {
    const double start = ThreadCpuSeconds();
    for (int i = 0; i < trips; ++i) {
      Receive(fds.Server(), [&] { fds.Wait(way); });
      Send(fds.Server());
    }
    serverSeconds = ThreadCpuSeconds() - start;
  });
  for (int i = 0; i < trips; ++i) {
    Send(fds.Client());
    Receive(fds.Client(), [&] {
      pollfd fd = {fds.Client(), POLLIN, 0};
      poll(&fd, 1, -1);
    });
  }
  server.join();
  return serverSeconds / trips * 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 8;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 100'000;
  if (rounds < 1 || trips < 1) {
    std::fprintf(stderr, "usage: hardenix-bench-wait [rounds] [round trips per round]\n");
    return 2;
  }
  // The signal is only watched, never sent; blocked so that signalfd may take it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::array<std::vector<double>, kWays.size()> perRound;
  for (int round = 0; round < rounds; ++round) {
    for (size_t w = 0; w < kWays.size(); ++w) perRound[w].push_back(Round(kWays[w].way, trips));
  }
  std::printf("server thread's CPU per round trip, us (%d rounds of %d)\n", rounds, trips);
  for (size_t w = 0; w < kWays.size(); ++w) {
    std::printf("%-14s median %6.2f   rounds", kWays[w].name, Median(perRound[w]));
    for (double us : perRound[w]) std::printf(" %.2f", us);
    std::printf("\n");
  }
  return 0;
}
