// SPDX-License-Identifier: LGPL-2.1-or-later
// Signal dispatch: one receiving thread per loop, handlers selected under the lock and called
// without it.
#include "hardenix/proxy/signal_loop.h"

#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hardenix/bus/queue.h"

namespace hardenix::proxy {

namespace {
// Whether `name` is the signal's "interface.Member", compared piece by piece.
bool namesMember(std::string_view name, const bus::Message& signal) {
  const size_t interfaceSize = signal.interface.size();
  return name.size() == interfaceSize + 1 + signal.member.size() &&
         name.substr(0, interfaceSize) == signal.interface && name[interfaceSize] == '.' &&
         name.substr(interfaceSize + 1) == signal.member;
}
}  // namespace

bool SignalRule::Matches(const bus::Message& signal) const {
  auto fits = [](const std::string& want, const std::string& have) {
    return want.empty() || want == have;
  };
  return fits(sender, signal.sender) && fits(path, signal.path) &&
         (name.empty() || namesMember(name, signal));
}

SignalLoop::SignalLoop(std::shared_ptr<bus::Connection> conn, int bufSize)
    : conn(std::move(conn)), bufSize(bufSize), destroyed(std::make_shared<bool>(false)) {}

SignalLoop::~SignalLoop() {
  if (ch && !stopped) Stop();
  if (!receiver.joinable()) return;
  if (receiver.get_id() == std::this_thread::get_id()) {
    // The last owner was dropped inside a handler: the thread cannot wait for itself. It ends
    // as soon as that handler returns, touching nothing of the loop any more.
    *destroyed = true;
    receiver.detach();
    return;
  }
  receiver.join();
}

void SignalLoop::Start() {
  auto queue = std::make_shared<bus::Queue<bus::Message>>(bufSize > 0 ? size_t(bufSize) : 1);
  // The sink runs on the connection's I/O thread, which must never wait: when the queue is
  // full the signal is dropped.
  sinkId = conn->AddSignalQueue(queue);
  ch = std::move(queue);
  receiver = std::thread([this, queue = ch, destroyed = destroyed] { receive(queue, destroyed); });
}

void SignalLoop::Stop() {
  conn->RemoveSignalSink(sinkId);
  ch->Close();
  stopped = true;
}

void SignalLoop::receive(const std::shared_ptr<bus::Queue<bus::Message>>& queue,
                         const std::shared_ptr<bool>& destroyed) {
  Selected selected;
  while (auto signal = queue->Pop()) {
    process(*signal, selected);
    if (*destroyed) return;
  }
}

// A handler may drop the loop: nothing of it is touched after the first call.
void SignalLoop::process(const bus::Message& signal, Selected& selected) {
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [id, handler] : handlers) {
      if (handler.cb && (!handler.rule || handler.rule->Matches(signal))) {
        selected.push_back(handler.cb);
      }
    }
  }
  for (const auto& cb : selected) (*cb)(signal);
  selected.clear();
}

SignalHandlerId SignalLoop::AddHandler(std::optional<SignalRule> rule, SignalHandlerFunc cb) {
  std::lock_guard<std::mutex> lock(mu);
  SignalHandlerId id = nextHandlerId++;
  std::shared_ptr<const SignalHandlerFunc> shared;
  if (cb) shared = std::make_shared<const SignalHandlerFunc>(std::move(cb));
  handlers.emplace(id, Registered{std::move(rule), std::move(shared)});
  return id;
}

void SignalLoop::RemoveHandler(SignalHandlerId id) {
  if (id < 0) return;
  std::lock_guard<std::mutex> lock(mu);
  handlers.erase(id);
}

}  // namespace hardenix::proxy
