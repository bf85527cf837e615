// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading and writing message bodies value by value (see codec.h).
#include "hardenix/bus/codec.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>

#include "bus/wire.h"

namespace hardenix::bus {

// Reads and writes D-Bus message bodies through sd-bus, with the first error kept in error_. Once
// that is set, later reads and writes do nothing, so a caller can chain them and check once at the
// end. Reads also draw on a budget that bounds the number of values and the nesting depth.
// Positive sd-bus results are folded to 0, so error_ never holds a success code.
bool MessageReader::Take() {
  if (error_ == 0 && !budget_.Take()) error_ = kDecodeLimitExceeded;
  return error_ == 0;
}

void MessageReader::Basic(char type, void* out) {
  if (!Take()) return;
  const int r = sd_bus_message_read_basic(m_, type, out);
  // A result of 0 means no value is left to read here, which counts as a malformed body.
  if (r <= 0) error_ = r < 0 ? r : -EBADMSG;
}

void MessageReader::Get(bool& out) {
  // sd-bus stores a D-Bus boolean through an int pointer, so a bool's address would be overrun.
  int b = 0;
  Basic('b', &b);
  out = b != 0;
}
void MessageReader::GetText(char type, std::string& out) {
  const char* text = nullptr;
  Basic(type, &text);
  if (error_ == 0) out = text;
}

void MessageReader::Get(UnixFd& out) {
  int fd = -1;
  Basic('h', &fd);
  if (error_ < 0) return;
  // The message owns the descriptor it yields; the duplicate stays open after the message is
  // released.
  out = UnixFd::Dup(fd);
  if (out.get() < 0) error_ = -errno;
}

void MessageReader::Array(char type, const void** data, size_t* size) {
  // The whole array costs one unit of the budget, whatever its length.
  if (!Take()) return;
  const int r = sd_bus_message_read_array(m_, type, data, size);
  if (r <= 0) error_ = r < 0 ? r : -EBADMSG;
}

void MessageReader::GetVariant(Variant& out) {
  if (error_ == 0) error_ = std::min(wire::ReadValue(m_, out, budget_), 0);
}

bool MessageReader::Enter(char type, const char* contents) {
  if (!Take()) return false;
  // Exit gives this level back. With depth 1, one container can be entered (1 to 0), and a second
  // inside it fails at -1.
  if (--budget_.depth < 0) {
    error_ = kDecodeLimitExceeded;
    return false;
  }
  const int r = sd_bus_message_enter_container(m_, type, contents);
  if (r <= 0) error_ = r < 0 ? r : -EBADMSG;
  return error_ == 0;
}

void MessageReader::Exit() {
  if (error_ < 0) return;
  ++budget_.depth;
  error_ = std::min(sd_bus_message_exit_container(m_), 0);
}

bool MessageReader::AtEnd() {
  // Reporting the end on an error stops a loop that reads until AtEnd.
  if (error_ < 0) return true;
  const int r = sd_bus_message_at_end(m_, 0);
  if (r < 0) error_ = r;
  return r != 0;
}

std::string MessageReader::Sender() const {
  const char* sender = sd_bus_message_get_sender(m_);
  return sender ? sender : "";
}

std::string_view MessageReader::Signature() const {
  // The 1 asks for the signature of the whole body, not of the container being read.
  const char* signature = sd_bus_message_get_signature(m_, 1);
  return signature ? signature : "";
}

void MessageReader::Snapshot(Message& out) {
  if (error_ == 0) error_ = std::min(wire::Snapshot(m_, out), 0);
}

void MessageWriter::Basic(char type, const void* v) {
  if (error_ == 0) error_ = std::min(sd_bus_message_append_basic(m_, type, v), 0);
}

void MessageWriter::Put(bool v) {
  const int b = v;
  Basic('b', &b);
}

void MessageWriter::PutText(char type, const std::string& v) {
  // c_str() would end at an embedded NUL and silently send a shortened string.
  if (v.find('\0') != std::string::npos) {
    if (error_ == 0) error_ = -EINVAL;
    return;
  }
  Basic(type, v.c_str());
}

void MessageWriter::Put(const UnixFd& v) {
  const int fd = v.get();
  if (fd < 0) {
    if (error_ == 0) error_ = -EINVAL;
    return;
  }
  Basic('h', &fd);
}

void MessageWriter::PutVariant(const Variant& v) {
  if (error_ == 0) error_ = std::min(wire::AppendValue(m_, v), 0);
}

void MessageWriter::PutBoxed(const Variant& inner) {
  if (error_ == 0) error_ = std::min(wire::AppendBoxed(m_, inner), 0);
}

void MessageWriter::Array(char type, const void* data, size_t size) {
  if (error_ == 0) error_ = std::min(sd_bus_message_append_array(m_, type, data, size), 0);
}

void MessageWriter::Open(char type, const char* contents) {
  if (error_ == 0) error_ = std::min(sd_bus_message_open_container(m_, type, contents), 0);
}

void MessageWriter::Close() {
  if (error_ == 0) error_ = std::min(sd_bus_message_close_container(m_), 0);
}

}  // namespace hardenix::bus
