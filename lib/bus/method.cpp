// SPDX-License-Identifier: LGPL-2.1-or-later
// Whole-call signatures of a type-erased bus method, and where a handler runs.
#include "hardenix/bus/method.h"

namespace bus {

namespace {
std::string Concat(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

thread_local bool handlerOnIoThread = false;
// Answered only by handlers on the I/O thread: the connection then runs the call again on a
// worker, and nothing of it is sent.
constexpr char kRunOnWorker[] = "org.hardenix.Bus.RunOnWorker";
}  // namespace

bool HandlerOnIoThread() {
  return handlerOnIoThread;
}

namespace detail {
void SetHandlerOnIoThread(bool on) {
  handlerOnIoThread = on;
}
}  // namespace detail

Error RunOnWorker() {
  return Error::Named(kRunOnWorker);
}

bool IsRunOnWorker(const Reply& reply) {
  return !reply && reply.error() == RunOnWorker();
}

std::string Method::InSignature() const {
  return Concat(inSignatures);
}

std::string Method::OutSignature() const {
  return Concat(outSignatures);
}

}  // namespace bus
