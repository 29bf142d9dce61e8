// orvane-guest-link: the guest's end of a machine's links to the simulated
// host. It makes the pipe device, a character device, through the kernel's
// CUSE and passes its operations over one virtio-serial port as the pipe
// link's frames (pipe_device, pipe_link_client); and it listens on the
// guest's qemud socket and passes every connection over a second port as the
// qemud link's frames (qemud_socket). One loop serves them all, and nothing
// in it waits on anything but the loop's poll.
//
//   orvane-guest-link PIPE_PORT DEVICE_NAME QEMUD_PORT QEMUD_SOCKET|-
//
// DEVICE_NAME is the device's name under /dev ("qemu_pipe"). QEMUD_SOCKET
// "-" leaves the guest without a qemud socket.
//
// The guest trusts its own kernel, and the host as the machine's owner; the
// host checks everything that crosses. The program runs until the device
// goes or it is told to end (SIGTERM, SIGINT, SIGHUP), and fails on a port's
// error or a frame from the host out of its protocol. SIGUSR1 makes it say
// the most bytes the host had to take before a first request of root's and
// of another user's, and how many went past their bound
// (pipe_link_client.h): the facts the machine's scenarios check.

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vm/guest/link/failure.h"
#include "vm/guest/link/monotonic_clock.h"
#include "vm/guest/link/pipe_device.h"
#include "vm/guest/link/pipe_link_client.h"
#include "vm/guest/link/port.h"
#include "vm/guest/link/qemud_socket.h"

namespace {

volatile std::sig_atomic_t s_asked = 0;

void on_asked(int /*sig*/) { s_asked = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    (void)std::fputs("usage: orvane-guest-link PIPE_PORT DEVICE_NAME QEMUD_PORT QEMUD_SOCKET|-\n", stderr);
    return 2;
  }
  using namespace guest_link;
  // The device and the relay, and all they hold, for as long as the
  // program runs.
  static device::Device s_device;
  static qemud::Relay s_relay;
  pipe_client::open(s_device.link, argv[1]);
  qemud::open(s_relay, argv[3], std::strcmp(argv[4], "-") == 0 ? nullptr : argv[4]);
  const int device = device::start(s_device, argv[2]);

  // The signals that end the program (whose handlers end the device's
  // session), and SIGUSR1, are let through only while the loop waits in
  // ppoll, so one that comes between two turns ends the next wait at once,
  // not after the next event.
  sigset_t ending;
  sigset_t waiting;
  (void)sigemptyset(&ending);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
    (void)sigaddset(&ending, sig);
  }
  struct sigaction asked {};
  asked.sa_handler = on_asked;
  (void)sigaction(SIGUSR1, &asked, nullptr);
  if (sigprocmask(SIG_BLOCK, &ending, &waiting) != 0) {
    fail("block the signals that end the link");
  }

  // The device, the pipe port, then the qemud relay's places.
  std::vector<pollfd> fds;
  for (;;) {
    if (!device::running(s_device)) {
      return 0;  // told to end
    }
    const long now = now_ms();
    fds.assign({pollfd{device, POLLIN, 0}, pipe_client::poll_entry(s_device.link, now)});
    qemud::add_poll_entries(s_relay, fds, now);
    // A port whose host is not yet there is looked at again soon.
    const bool awaiting = pipe_client::awaits_host(s_device.link) || qemud::awaits_host(s_relay);
    const timespec soon{0, 50'000'000};
    if (ppoll(fds.data(), fds.size(), awaiting ? &soon : nullptr, &waiting) < 0) {
      if (errno != EINTR) {
        fail("poll");
      }
      if (!device::running(s_device)) {
        return 0;  // told to end
      }
      if (s_asked != 0) {
        s_asked = 0;
        const pipe_client::Ahead& root = s_device.link.root_ahead;
        const pipe_client::Ahead& users = s_device.link.user_ahead;
        (void)std::printf(
            "orvane-guest-link: the most bytes ahead of a first request: root's %llu, another user's %llu; "
            "past their bound: %llu\n",
            static_cast<unsigned long long>(root.most), static_cast<unsigned long long>(users.most),
            static_cast<unsigned long long>(root.past_bound + users.past_bound));
        (void)std::fflush(stdout);
      }
      continue;
    }
    if (fds[0].revents != 0 && !device::take_kernel_requests(s_device)) {
      return 0;
    }
    device::polled(s_device, fds[1].revents, now_ms());
    qemud::polled(s_relay, std::span<const pollfd>(fds).subspan(2), now_ms());
  }
}
