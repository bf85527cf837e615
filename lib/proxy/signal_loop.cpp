// SPDX-License-Identifier: LGPL-2.1-or-later
// Signal dispatch: one receiving thread per loop, handlers selected under the lock and called
// without it.
#include "hardenix/proxy/signal_loop.h"

#include <thread>
#include <utility>
#include <vector>

namespace hardenix::proxy {

bool SignalRule::Matches(const bus::Message& signal) const {
  auto fits = [](const std::string& want, const std::string& have) {
    return want.empty() || want == have;
  };
  return fits(sender, signal.sender) && fits(path, signal.path) &&
         fits(name, signal.interface + "." + signal.member);
}

SignalLoop::SignalLoop(std::shared_ptr<bus::Connection> conn, int bufSize)
    : conn(std::move(conn)), bufSize(bufSize) {}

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
  sinkId = conn->AddSignalSink([queue](const bus::Message& signal) { queue->TryPush(signal); });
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
  while (auto signal = queue->Pop()) {
    process(*signal);
    if (*destroyed) return;
  }
}

void SignalLoop::process(const bus::Message& signal) {
  std::vector<SignalHandlerFunc> selected;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [id, handler] : handlers) {
      if (handler.cb && (!handler.rule || handler.rule->Matches(signal))) {
        selected.push_back(handler.cb);
      }
    }
  }
  for (const auto& cb : selected) cb(signal);
}

SignalHandlerId SignalLoop::AddHandler(std::optional<SignalRule> rule, SignalHandlerFunc cb) {
  std::lock_guard<std::mutex> lock(mu);
  SignalHandlerId id = nextHandlerId++;
  handlers.emplace(id, SignalHandler{std::move(rule), std::move(cb)});
  return id;
}

void SignalLoop::RemoveHandler(SignalHandlerId id) {
  if (id < 0) return;
  std::lock_guard<std::mutex> lock(mu);
  handlers.erase(id);
}

}  // namespace hardenix::proxy
