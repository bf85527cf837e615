// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/dbusutil/prop_test_fixture.h"

#include <chrono>

#include "dbusutil/introspectable.h"
#include "dbusutil/service_state.h"

namespace hardenix::dbusutil::testing {

// Counter guards its state with its own mutex, so it is declared without a lock of the object. The
// value is copied under that lock.
Property::GetResult Counter::GetValue() {
  std::lock_guard lock(mu_);
  return Value(value_);
}

void Counter::SetNotifyChangedFunc(std::function<void(const Value&)> fn) {
  std::lock_guard lock(mu_);
  notify_ = std::move(fn);
}

// The result is either an error or whether the value changed. It does not call notify_; only Bump
// announces by itself.
Property::SetResult Counter::SetValue(const Value& v) {
  std::lock_guard lock(mu_);
  // Checked before anything else, so a forced error leaves value_ as it was.
  if (fail_) return *fail_;
  const int32_t* n = v.As<int32_t>();
  if (n == nullptr) return Failed("counter takes int32");
  // Compared before the assignment: writing 5 over 5 answers false, writing 5 over 4 answers true.
  bool changed = *n != value_;
  value_ = *n;
  return changed;
}

void Counter::Bump() {
  // The callback and the new value are copied under the lock and used after it is released. A
  // callback that calls Get would otherwise deadlock, because mu_ is not recursive.
  std::function<void(const Value&)> notify;
  int32_t now;
  {
    std::lock_guard lock(mu_);
    now = ++value_;
    notify = notify_;
  }
  if (notify) notify(now);
}

int32_t Counter::Get() {
  std::lock_guard lock(mu_);
  return value_;
}

// The error stays in force for every later SetValue; nothing clears it.
void Counter::FailWith(bus::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

const TypeInfo& TestObject::Describe() const {
  using T = TestObject;
  // Built once, on the first call, and shared by all TestObjects, so it holds member pointers
  // rather than addresses in one object. Hits and Plays name no mutex because Counter locks
  // itself.
  static const TypeInfo info =
      TypeInfo::Of<T>()
          .Signal<Marker>("Marker")
          .Property("Count", &T::Count, &T::PropsMu, Access::kReadWrite)
          .Property("Name", &T::Name, &T::PropsMu, Access::kReadWrite)
          .Property("Volume", &T::Volume, &T::VolumeMu, Access::kReadWrite)
          .Property("Level", &T::Level, &T::PropsMu, Access::kReadWrite, Emit::kInvalidates)
          .Property("Quiet", &T::Quiet, Emit::kNever, &T::PropsMu, Access::kReadWrite)
          .Property("Tags", &T::Tags, &T::PropsMu)
          .Property("Rec", &T::Rec, &T::PropsMu, Access::kReadWrite)
          .Property("Secret", &T::Secret, &T::PropsMu, Access::kWrite)
          .Property("Hits", &T::Hits, Access::kReadWrite)
          .Property("Plays", &T::Plays, Access::kReadWrite, Emit::kInvalidates);
  return info;
}

Subscriber::Subscriber(bus::Connection& conn) : conn_(conn) {
  // The sink is in place before the match rule is added, so no matched signal can arrive without a
  // receiver.
  sink_ = conn_.AddSignalSink([this](const bus::Message& m) { onSignal(m); });
  proxy::testing::TestBus::AddMatch(conn_, "type='signal'");
}

Subscriber::~Subscriber() {
  // The sink captured `this`, so it must be gone before the members it writes to are destroyed.
  conn_.RemoveSignalSink(sink_);
}

void Subscriber::onSignal(const bus::Message& m) {
  std::lock_guard lock(mu_);
  if (m.interface == kInterface && m.member == "Marker" && !m.body.empty()) {
    if (const int32_t* n = m.body[0].get<int32_t>()) got_.emplace_back(*n);
  } else if (m.interface == kInterfaceProperties && m.member == "PropertiesChanged") {
    // Path and signature are kept even when the body is malformed, so a test can see what arrived.
    Announcement a{m.path, m.signature, {}, {}, {}};
    if (m.body.size() == 3) {
      bus::FromVariant(m.body[0], a.interfaceName);
      const auto& entries = m.body[1].children();
      // The dictionary comes as a flat list of key, value, key, value. Two properties give four
      // entries, read at i = 0 and i = 2; the bound i + 1 skips a key without a value.
      for (size_t i = 0; i + 1 < entries.size(); i += 2) {
        // inner() takes off the variant wrapper of a{sv}, so tests compare with the plain value.
        a.changed.emplace_back(*entries[i].get<std::string>(), entries[i + 1].inner());
      }
      bus::FromVariant(m.body[2], a.invalidated);
    }
    got_.emplace_back(std::move(a));
  } else {
    return;
  }
  cv_.notify_all();
}

std::vector<Announcement> Subscriber::Until(int32_t n) {
  std::unique_lock lock(mu_);
  // Runs with mu_ held, as wait_for requires. It also runs before the first wait, so a marker that
  // has already arrived is found at once.
  auto hasMarker = [&] {
    for (const auto& g : got_) {
      if (std::holds_alternative<int32_t>(g) && std::get<int32_t>(g) == n) return true;
    }
    return false;
  };
  // A guard against a lost marker, not a timing check.
  if (!cv_.wait_for(lock, std::chrono::seconds(30), hasMarker)) {
    ADD_FAILURE() << "marker " << n << " never arrived";
    return {};
  }
  std::vector<Announcement> before;
  // Takes entries in arrival order up to marker n. With A, 3, B, 4, C queued, Until(4) returns A
  // and B, drops both markers and leaves C for the next call.
  while (!got_.empty()) {
    auto g = std::move(got_.front());
    got_.pop_front();
    if (std::holds_alternative<int32_t>(g)) {
      if (std::get<int32_t>(g) == n) break;
      continue;
    }
    before.push_back(std::move(std::get<Announcement>(g)));
  }
  return before;
}

PropsTest::PropsTest()
    : serverConn_(bus_.Connect()),
      clientConn_(bus_.Connect()),
      service_(Service::Create(serverConn_)) {
  // The subscriber listens before the object is exported, so no announcement can precede it.
  subscriber_ = std::make_unique<Subscriber>(*clientConn_);
  auto server = NewServerObject(*service_, kPath, {&object_});
  if (!server.ok()) {
    // server_ stays null on this path, which the destructor checks.
    ADD_FAILURE() << server.error().text();
    return;
  }
  server_ = *server;
  auto err = server_->Export();
  EXPECT_TRUE(err) << err.error().text();
}

PropsTest::~PropsTest() {
  // Runs before the members are destroyed, so the export ends while object_ still exists.
  if (server_) (void)server_->StopExport();
}

bus::Result<bus::Message> PropsTest::Call(const std::string& member,
                                          std::vector<bus::Variant> args) {
  return CallAt(kPath, member, std::move(args));
}

bus::Result<bus::Message> PropsTest::CallAt(const std::string& path, const std::string& member,
                                            std::vector<bus::Variant> args) {
  return clientConn_->Call({.destination = serverConn_->UniqueName(),
                            .path = path,
                            .interface = kInterfaceProperties,
                            .member = member,
                            .args = std::move(args)});
}

bus::Result<bus::Message> PropsTest::Get(const std::string& iface, const std::string& name) {
  return Call("Get", {bus::Variant::String(iface), bus::Variant::String(name)});
}

bus::Result<bus::Message> PropsTest::GetAll(const std::string& iface) {
  return Call("GetAll", {bus::Variant::String(iface)});
}

bus::Result<bus::Message> PropsTest::Set(const std::string& iface, const std::string& name,
                                         bus::Variant value) {
  return Call("Set", {bus::Variant::String(iface), bus::Variant::String(name),
                      bus::Variant::Boxed(std::move(value))});
}

std::vector<Announcement> PropsTest::Announced() {
  // Each call gets its own number, starting at 1, so a wait cannot end on an earlier marker.
  int32_t n = ++marker_;
  // The marker leaves through the same service as the announcements, and therefore behind those
  // already sent.
  auto err = service_->Emit(object_, "Marker", n);
  EXPECT_TRUE(err) << err.error().text();
  return subscriber_->Until(n);
}

bus::Result<void> ErrorOf(const bus::Result<bus::Message>& reply) {
  if (reply.ok()) return {};
  // Only an error that came back as a reply counts as the outcome. A local failure gets a prefix,
  // so it cannot pass for the reply a test expects.
  if (reply.error().received()) return reply.error();
  return bus::Error::Failed("not a bus error: " + reply.error().text());
}

bus::Error Answered(const bus::Error& sent) {
  // Rebuilt from name and body, the two parts that travel in an error reply, so it can be compared
  // with what the client got.
  return bus::Error::Received(sent.name(), sent.body());
}

bus::Error Failed(const std::string& message) {
  return bus::Error::Received(bus::kErrorFailed, {bus::Variant::String(message)});
}

}  // namespace hardenix::dbusutil::testing
