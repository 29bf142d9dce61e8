// The host's side of the qemud relay: each client that names a service the
// host offers gets a channel of its own, served like a pipe channel.

#include <cstring>

#include "host/simulator/emulator_host.h"

namespace emuhost {

std::optional<unsigned> EmulatorHost::qemud_connect(const std::string& service) {
  const std::lock_guard lock(mutex_);
  // The relay offers hw-control whether or not the pipe device does.
  const std::string pipe_name = "qemud:" + service;
  if (service != "hw-control") {
    note(Event("qemud-connect").with("service", printable(service)).with("refused", true));
    return std::nullopt;
  }
  const unsigned id = next_channel_++;
  Channel& channel = channels_[id];
  channel.bound = true;
  channel.service = pipe_name;
  note(Event("qemud-connect").with("channel", id).with("service", service));
  return id;
}

void EmulatorHost::qemud_bytes(unsigned id, const char* data, std::size_t size) {
  const std::lock_guard lock(mutex_);
  note(Event("qemud-bytes").with("channel", id).with("size", size).with("hex", hex(std::string_view(data, size))));
  deliver(id, channels_[id], data, size);
}

void EmulatorHost::qemud_closed(unsigned id) { pipe_release(id); }

void EmulatorHost::qemud_hung_up(const std::string& heard) {
  const std::lock_guard lock(mutex_);
  note(Event("qemud-hang-up").with("heard", printable(heard)));
}

void EmulatorHost::qemud_cut(unsigned id, std::size_t taken) {
  const std::lock_guard lock(mutex_);
  note(Event("qemud-cut").with("channel", id).with("taken", taken));
}

void EmulatorHost::accept_failed(int error) {
  const std::lock_guard lock(mutex_);
  note(Event("accept-failed").with("link", "qemud-relay").with("error", std::strerror(error)));
}

}  // namespace emuhost
