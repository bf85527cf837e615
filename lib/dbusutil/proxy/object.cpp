// The proxy base: remote calls through the connection layer, remote properties through
// org.freedesktop.DBus.Properties, and the per-object extra store.
#include "lib/dbusutil/proxy/object.h"

namespace proxy {

// The record is shared between the caller and the reply callback, so it survives until the reply
// even if the caller drops it. The queue must not be null.
PendingCall RemoteObject::Go(const std::string& method, Flags flags,
                             std::shared_ptr<CallQueue> done,
                             std::vector<bus::Variant> args) const {
  auto call = std::make_shared<Call>();
  call->method = method;
  call->done = std::move(done);
  // Splits at the last dot: "org.example.Player.Stop" gives interface "org.example.Player" and
  // member "Stop". Without a dot the interface is empty and the whole text is the member.
  size_t dot = method.rfind('.');
  bus::MethodCall message;
  message.destination = destination;
  message.path = path;
  message.interface = dot == std::string::npos ? "" : method.substr(0, dot);
  message.member = dot == std::string::npos ? method : method.substr(dot + 1);
  message.args = std::move(args);
  message.flags = flags;
  // The reply callback runs on the connection's I/O thread: it only fills the record and
  // hands it on, never waiting for room in the queue.
  conn->CallAsync(message, [call](bus::Result<bus::Message> reply) {
    if (reply.ok()) {
      call->body = std::move(reply->body);
    } else {
      call->err = reply.error();
    }
    // The push comes last because it tells the reader that error and body are final; before that,
    // neither may be read.
    call->done->TryPush(call);
  });
  return call;
}

PendingCall RemoteObject::CallAndWait(const std::string& method, Flags flags,
                                      std::vector<bus::Variant> args) const {
  // A fresh queue with one slot receives this call alone, so the push is sure to find room.
  auto queue = NewCallQueue();
  Go(method, flags, queue, std::move(args));
  // Blocks until the reply callback pushes, so calling this on the connection's I/O thread would
  // wait forever.
  return *queue->Pop();
}

ImplObject::~ImplObject() = default;

void ImplObject::Init_(std::shared_ptr<bus::Connection> connection, std::string serviceName,
                       std::string path) {
  // Copied before the next line moves the argument away; in the other order this member would be
  // null.
  conn = connection;
  obj = RemoteObject{std::move(connection), std::move(serviceName), std::move(path)};
}

PendingCall ImplObject::getPropertyCall(Flags flags, const std::string& interfaceName,
                                        const std::string& propName) const {
  return obj.CallAndWait(std::string(kPropertiesInterface) + ".Get", flags,
                         {bus::Variant::String(interfaceName), bus::Variant::String(propName)});
}

bus::MaybeErr ImplObject::setProperty(Flags flags, const std::string& interfaceName,
                                      const std::string& propName, bus::Variant boxed) const {
  return obj
      .CallAndWait(
          std::string(kPropertiesInterface) + ".Set", flags,
          {bus::Variant::String(interfaceName), bus::Variant::String(propName), std::move(boxed)})
      ->err;
}

void ImplObject::SetExtra(const std::string& key, std::any value) {
  std::lock_guard<std::mutex> lock(mu);
  // A null map means nothing was ever stored, so proxies without extras allocate none.
  if (!extraMap) extraMap = std::make_unique<std::map<std::string, std::any>>();
  (*extraMap)[key] = std::move(value);
}

std::pair<std::any, bool> ImplObject::GetExtra(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu);
  if (!extraMap) return {std::any(), false};
  auto it = extraMap->find(key);
  if (it == extraMap->end()) return {std::any(), false};
  // Returns a copy; the flag tells a stored empty value from a missing key.
  return {it->second, true};
}

}  // namespace proxy
