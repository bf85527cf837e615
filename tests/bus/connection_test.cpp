// SPDX-License-Identifier: LGPL-2.1-or-later
// The connection layer over a real private dbus-daemon: two connections, one serving, one
// calling. Covers value round trips of every D-Bus type, routing and its standard errors,
// the dispatch model (concurrency, the worker cap, FIFO order, handlers on the I/O thread), the
// bounds per caller and per user, declined file descriptors, signals and disconnects.
#include "hardenix/bus/connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "hardenix/bus/queue.h"
#include "tests/support/caller.h"
#include "tests/support/command.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace hardenix::bus {
namespace {

using namespace std::chrono_literals;

constexpr char kPath[] = "/com/example/Test";
constexpr char kIface[] = "com.example.Test";
constexpr auto kWait = 30s;  // generous bound for anything that must happen

// A method that answers its in-arguments unchanged, whatever their types.
Method EchoMethod(const std::string& sig) {
  Method m;
  m.busMethod = true;
  m.inSignatures = signature::Split(sig);
  m.outSignatures = m.inSignatures;
  m.invoke = [](const Message& call) { return Reply(call.body); };
  return m;
}

// Deep equality in which Unix fds count as equal when they refer to the same open file.
bool SameValue(const Variant& a, const Variant& b) {
  if (a.signature() != b.signature() || a.children().size() != b.children().size()) return false;
  if (a.signature() == "h") {
    struct stat sa {
    }, sb{};
    return fstat(a.get<UnixFd>()->get(), &sa) == 0 && fstat(b.get<UnixFd>()->get(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  if (a.scalar() != b.scalar()) return false;
  for (size_t i = 0; i < a.children().size(); ++i) {
    if (!SameValue(a.children()[i], b.children()[i])) return false;
  }
  return true;
}

std::string ErrorName(const Result<Message>& r) {
  if (r.ok()) return "(no error)";
  return r.error().received() ? r.error().name() : "(transport) " + r.error().text();
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = support::PrivateBus::Start();
    server_ = OpenConnection();
    client_ = OpenConnection();
  }

  std::shared_ptr<Connection> OpenConnection() {
    auto conn = Connection::Open(bus_->Address());
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().text());
    return conn.ok() ? conn.value() : nullptr;
  }

  MethodCall ToServer(std::string member, std::vector<Variant> args = {}, std::string path = kPath,
                      std::string iface = kIface) {
    MethodCall c;
    c.destination = server_->UniqueName();
    c.path = std::move(path);
    c.interface = std::move(iface);
    c.member = std::move(member);
    c.args = std::move(args);
    return c;
  }

  void AddMatch(const std::string& rule) {
    MethodCall c{"org.freedesktop.DBus",
                 "/org/freedesktop/DBus",
                 "org.freedesktop.DBus",
                 "AddMatch",
                 {Variant::String(rule)}};
    ASSERT_TRUE(client_->Call(c).ok());
  }

  std::unique_ptr<support::PrivateBus> bus_;
  std::shared_ptr<Connection> server_;
  std::shared_ptr<Connection> client_;
};

TEST_F(ConnectionTest, ConnectsWithUniqueNames) {
  EXPECT_EQ(server_->UniqueName().rfind(":", 0), 0u);
  EXPECT_NE(server_->UniqueName(), client_->UniqueName());
  auto bad = Connection::Open("unix:path=/nonexistent/socket");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("/nonexistent/socket"), std::string::npos);
}

// The only test that uses the process-wide connection: it outlives this test's bus.
TEST_F(ConnectionTest, SystemConnectionIsSharedAndHonoursTheAddress) {
  static bool ranBefore = false;  // e.g. --gtest_repeat: the connection is already made
  if (std::exchange(ranBefore, true)) GTEST_SKIP() << "the system connection exists already";
  auto env = support::ScopedEnv::SystemBus(*bus_);
  std::vector<std::shared_ptr<Connection>> got(4);
  std::vector<std::thread> threads;
  for (auto& slot : got) {
    threads.emplace_back([&slot] {
      auto c = Connection::System();
      if (c.ok()) slot = c.value();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  // Hello is done: the name is valid and known to the bus driver.
  MethodCall owner{"org.freedesktop.DBus",
                   "/org/freedesktop/DBus",
                   "org.freedesktop.DBus",
                   "NameHasOwner",
                   {Variant::String(got[0]->UniqueName())}};
  auto r = client_->Call(owner);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, std::vector<Variant>{Variant::Bool(true)});
}

TEST_F(ConnectionTest, EveryTypeRoundTripsThroughEcho) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UnixFd readEnd = UnixFd::Adopt(fds[0]);
  UnixFd writeEnd = UnixFd::Adopt(fds[1]);
  using Args = std::vector<Variant>;
  const std::vector<Args> cases = {
      {Variant::Bool(true), Variant::Bool(false)},
      {Variant::Byte(0), Variant::Byte(255)},
      {Variant::Int16(-32768), Variant::Uint16(65535)},
      {Variant::Int32(INT32_MIN), Variant::Uint32(UINT32_MAX)},
      {Variant::Int64(INT64_MIN), Variant::Uint64(UINT64_MAX)},
      {Variant::Double(-0.25)},
      {Variant::String(""), Variant::String("grüße \"x\"\n")},
      {Variant::Path("/"), Variant::Path("/a/b_c")},
      {Variant::Sig(""), Variant::Sig("a{sa(iv)}")},
      {Variant::Fd(readEnd)},
      {Variant::Array("s", {}), Variant::Dict("s", "v", {})},
      {Variant::Array("ay", {Variant::Array("y", {}), Variant::Array("y", {Variant::Byte(1)})})},
      {ToVariant(std::map<std::string, std::vector<std::tuple<int32_t, Variant>>>{
          {"a", {{1, Variant::String("x")}, {2, MakeVariant(std::vector<double>{1.5})}}},
          {"b", {}}})},
      {Variant::Boxed(Variant::Boxed(Variant::Int32(7)))},
      {Variant::Boxed(Variant::Struct({Variant::Fd(writeEnd), Variant::Array("h", {})}))},
      {Variant::Array("v", {Variant::Boxed(Variant::Byte(1)), Variant::Boxed(Variant::Path("/"))})},
      {Variant::Struct({Variant::Int32(1), Variant::Struct({Variant::String("in")})}),
       Variant::Dict(
           "o", "(hs)",
           {Variant::Path("/x"), Variant::Struct({Variant::Fd(readEnd), Variant::String("fd")})})},
  };
  for (const Args& args : cases) {
    std::string sig;
    for (const auto& a : args) sig += a.signature();
    ASSERT_TRUE(server_->Export(kPath, kIface, {{"Echo", EchoMethod(sig)}}));  // replaces
    auto reply = client_->Call(ToServer("Echo", args));
    ASSERT_TRUE(reply.ok()) << sig << ": " << reply.error().text();
    EXPECT_EQ(reply->signature, sig);
    ASSERT_EQ(reply->body.size(), args.size()) << sig;
    for (size_t i = 0; i < args.size(); ++i) {
      EXPECT_TRUE(SameValue(reply->body[i], args[i]))
          << "sent " << args[i].DebugString() << ", got " << reply->body[i].DebugString();
    }
  }
}

TEST_F(ConnectionTest, RoutingErrors) {
  ASSERT_TRUE(server_->Export(kPath, kIface, {{"Echo", EchoMethod("s")}}));
  ASSERT_TRUE(server_->Export(kPath, "com.example.Other",
                              {{"Plain", Method::Of([] { return 1; })},  // not a bus method
                               {"Hello", Method::Of([] { return Result<void>(); })}}));
  struct Case {
    const char* path;
    const char* iface;
    const char* member;
    std::vector<Variant> args;
    std::string wantError;  // empty: success
  };
  const std::vector<Case> cases = {
      {"/nowhere", kIface, "Echo", {Variant::String("x")}, kErrorUnknownObject},
      {kPath, "com.example.Missing", "Echo", {Variant::String("x")}, kErrorUnknownInterface},
      {kPath, kIface, "Missing", {}, kErrorUnknownMethod},
      {kPath, "com.example.Other", "Plain", {}, kErrorUnknownMethod},
      {kPath, kIface, "Echo", {Variant::Int32(1)}, kErrorInvalidArgs},
      {kPath, kIface, "Echo", {}, kErrorInvalidArgs},
      {kPath, kIface, "Echo", {Variant::String("a"), Variant::String("b")}, kErrorInvalidArgs},
      {kPath, kIface, "Echo", {Variant::String("still serving")}, ""},
      {kPath, "", "Hello", {}, ""},  // no interface: found in any interface of the path
      {kPath, "", "Missing", {}, kErrorUnknownMethod},
      {"/nowhere", "org.freedesktop.DBus.Peer", "Ping", {}, ""},
      {kPath, "org.freedesktop.DBus.Peer", "Ping", {}, ""},
  };
  for (const auto& c : cases) {
    auto r = client_->Call(ToServer(c.member, c.args, c.path, c.iface));
    EXPECT_EQ(ErrorName(r), c.wantError.empty() ? "(no error)" : c.wantError)
        << c.path << " " << c.iface << " " << c.member;
  }
  ASSERT_TRUE(server_->Unexport(kPath, kIface));
  EXPECT_EQ(ErrorName(client_->Call(ToServer("Echo", {Variant::String("x")}))),
            kErrorUnknownInterface);
  ASSERT_TRUE(server_->Unexport(kPath, "com.example.Other"));  // last one: path forgotten
  EXPECT_EQ(ErrorName(client_->Call(ToServer("Hello"))), kErrorUnknownObject);
  EXPECT_FALSE(server_->Export("not/a/path", kIface, {}));
  EXPECT_FALSE(server_->Export(kPath, "no-dots", {}));
}

TEST_F(ConnectionTest, HandlerResultsAndSender) {
  MethodTable table;
  table["Who"] = Method::Of(
      [](Sender s, const Message& m) { return Result(std::make_tuple(s.name, m.member)); });
  table["Fail"] = Method::Of([]() -> Result<void> {
    return Error::Received("com.example.Error.Custom", {Variant::String("why"), Variant::Int32(7)});
  });
  table["BadName"] = Method::Of([]() -> Result<void> { return Error::Named("bad name", "text"); });
  table["Throw"] = Method::Of([]() -> Result<void> { throw std::runtime_error("boom"); });
  ASSERT_TRUE(server_->Export(kPath, kIface, std::move(table)));

  auto who = client_->Call(ToServer("Who"));
  ASSERT_TRUE(who.ok());
  EXPECT_EQ(who->body,
            (std::vector<Variant>{Variant::String(client_->UniqueName()), Variant::String("Who")}));

  auto fail = client_->Call(ToServer("Fail"));
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error(), Error::Received("com.example.Error.Custom",
                                          {Variant::String("why"), Variant::Int32(7)}));
  EXPECT_EQ(fail.error().text(), "why");

  auto bad = client_->Call(ToServer("BadName"));
  EXPECT_EQ(ErrorName(bad), kErrorFailed);
  EXPECT_EQ(bad.error().text(), "text");

  auto thrown = client_->Call(ToServer("Throw"));
  EXPECT_EQ(ErrorName(thrown), kErrorFailed);
  EXPECT_EQ(thrown.error().text(), "boom");
}

TEST_F(ConnectionTest, CallTimeoutGivesNoReply) {
  Queue<int> release;
  ASSERT_TRUE(server_->Export(kPath, kIface, {{"Stall", Method::Of([&]() -> Result<void> {
                                                 release.PopFor(kWait);
                                                 return {};
                                               })}}));
  MethodCall c = ToServer("Stall");
  c.timeoutUsec = 100000;
  EXPECT_EQ(ErrorName(client_->Call(c)), kErrorNoReply);
  release.Close();    // lets the stalled handler and the next one return at once
  c.timeoutUsec = 0;  // no limit: waits for the answer
  EXPECT_TRUE(client_->Call(c).ok());
}

TEST_F(ConnectionTest, InvalidOutgoingNamesAreRefused) {
  EXPECT_FALSE(client_->Call(ToServer("Echo", {}, "bad path")).ok());
  EXPECT_FALSE(client_->Call(ToServer("1bad")).ok());
  EXPECT_FALSE(client_->Call(ToServer("Echo", {Variant()})).ok());  // empty value
  EXPECT_FALSE(client_->Emit("bad", kIface, "Changed", {}));
  EXPECT_FALSE(client_->Emit(kPath, "", "Changed", {}));
  EXPECT_FALSE(client_->Emit(kPath, kIface, "Bad-Member", {}));
  EXPECT_FALSE(client_->Emit(kPath, kIface, "Changed", {Variant::Path("not a path")}));
}

TEST_F(ConnectionTest, NoReplyExpectedRunsHandlerWithoutReply) {
  Queue<std::string> ran;
  ASSERT_TRUE(
      server_->Export(kPath, kIface, {{"Note", Method::Of([&](std::string s) -> Result<void> {
                                         ran.Push(s);
                                         return {};
                                       })}}));
  // A raw sd-bus client records every reply it receives.
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_new(&raw), 0);
  ASSERT_GE(sd_bus_set_address(raw, bus_->Address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(raw, 1), 0);
  ASSERT_GE(sd_bus_start(raw), 0);
  std::vector<uint64_t> replyCookies;
  auto record = [](sd_bus_message* m, void* data, sd_bus_error*) {
    uint64_t cookie = 0;
    if (sd_bus_message_get_reply_cookie(m, &cookie) >= 0) {
      static_cast<std::vector<uint64_t>*>(data)->push_back(cookie);
    }
    return 0;
  };
  ASSERT_GE(sd_bus_add_filter(raw, nullptr, record, &replyCookies), 0);

  sd_bus_message* note = nullptr;
  ASSERT_GE(sd_bus_message_new_method_call(raw, &note, server_->UniqueName().c_str(), kPath, kIface,
                                           "Note"),
            0);
  ASSERT_GE(sd_bus_message_append(note, "s", "quiet"), 0);
  ASSERT_GE(sd_bus_message_set_expect_reply(note, 0), 0);
  uint64_t noteCookie = 0;
  ASSERT_GE(sd_bus_send(raw, note, &noteCookie), 0);
  ASSERT_GE(sd_bus_flush(raw), 0);
  sd_bus_message_unref(note);
  EXPECT_EQ(ran.PopFor(kWait), "quiet");

  // A following call is answered; its reply is the only one that arrives.
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_call_method(raw, server_->UniqueName().c_str(), kPath, kIface, "Note", nullptr,
                               &reply, "s", "loud"),
            0);
  sd_bus_message_unref(reply);
  EXPECT_EQ(ran.PopFor(kWait), "loud");
  while (sd_bus_process(raw, nullptr) > 0) {
  }
  EXPECT_EQ(std::count(replyCookies.begin(), replyCookies.end(), noteCookie), 0);
  sd_bus_flush_close_unref(raw);

  // The same through the connection layer: the call completes at once with no body.
  MethodCall c = ToServer("Note", {Variant::String("again")});
  c.flags = kFlagNoReplyExpected;
  auto r = client_->Call(c);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(ran.PopFor(kWait), "again");
}

TEST_F(ConnectionTest, SignalsReachSinksAfterAddMatch) {
  Queue<Message> received;
  uint64_t sink = client_->AddSignalSink([&](const Message& m) {
    if (m.interface == kIface) received.Push(m);
  });
  AddMatch(std::string("type='signal',interface='") + kIface + "'");
  ASSERT_TRUE(server_->Emit(kPath, kIface, "Changed",
                            {Variant::String("x"), MakeVariant(std::vector<int32_t>{1, 2})}));
  auto got = received.PopFor(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, MessageType::kSignal);
  EXPECT_EQ(got->sender, server_->UniqueName());
  EXPECT_EQ(got->path, kPath);
  EXPECT_EQ(got->member, "Changed");
  EXPECT_EQ(got->signature, "sv");
  EXPECT_EQ(got->body,
            (std::vector<Variant>{Variant::String("x"), MakeVariant(std::vector<int32_t>{1, 2})}));

  client_->RemoveSignalSink(sink);
  ASSERT_TRUE(server_->Emit(kPath, kIface, "Changed", {}));
  // A call after the signal comes back after it, so the signal had its chance to arrive.
  ASSERT_TRUE(client_->Call(ToServer("Ping", {}, kPath, "org.freedesktop.DBus.Peer")).ok());
  EXPECT_EQ(received.TryPop(), std::nullopt);
}

// The connection counts the users of each match rule: the bus driver drops a rule only with
// its last user, and a rule the driver refused has no user to remove.
TEST_F(ConnectionTest, MatchRulesLastUntilTheirLastUserRemovesThem) {
  Queue<std::string> received;
  uint64_t sink = client_->AddSignalSink([&](const Message& m) {
    if (m.interface == kIface) received.Push(m.member);
  });
  // A call after the signal comes back after it, so the signal had its chance to arrive.
  auto emitted = [&](const std::string& member) {
    EXPECT_TRUE(server_->Emit(kPath, kIface, member, {}));
    EXPECT_TRUE(client_->Call(ToServer("Ping", {}, kPath, "org.freedesktop.DBus.Peer")).ok());
    return received.TryPop().value_or("(none)");
  };
  const std::string rule = std::string("type='signal',interface='") + kIface + "'";
  ASSERT_TRUE(client_->AddMatch(rule));
  ASSERT_TRUE(client_->AddMatch(rule));
  EXPECT_EQ(emitted("Both"), "Both");
  ASSERT_TRUE(client_->RemoveMatch(rule));
  EXPECT_EQ(emitted("One"), "One");
  ASSERT_TRUE(client_->RemoveMatch(rule));
  EXPECT_EQ(emitted("None"), "(none)");
  EXPECT_TRUE(client_->RemoveMatch(rule));  // no user left: nothing to send

  const std::string invalid = "type='no such type'";
  auto refused = client_->AddMatch(invalid);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().received());
  EXPECT_EQ(refused.error().name(), "org.freedesktop.DBus.Error.MatchRuleInvalid");
  EXPECT_TRUE(client_->RemoveMatch(invalid));  // never counted: the driver is not asked
  client_->RemoveSignalSink(sink);
}

// Runs `calls` calls at once; each handler sleeps `nap`, then, when `gather` is set, waits
// (at most that long) until every call has started, so slow machines and sanitizers still
// see them all overlap. Reports the most handlers seen running together, the order in
// which handlers started and how many distinct calls were answered.
struct Flood {
  int maxRunning = 0;
  std::vector<int32_t> startOrder;
  int answered = 0;
};

Flood RunFlood(Connection& server, Connection& client, int calls, std::chrono::milliseconds nap,
               std::chrono::milliseconds gather = 0ms) {
  std::mutex mu;
  std::condition_variable allStarted;
  int running = 0;
  Flood flood;
  MethodTable table;
  table["Nap"] = Method::Of([&](int32_t index) {
    std::unique_lock lock(mu);
    flood.startOrder.push_back(index);
    flood.maxRunning = std::max(flood.maxRunning, ++running);
    allStarted.notify_all();
    lock.unlock();
    std::this_thread::sleep_for(nap);
    lock.lock();
    allStarted.wait_for(lock, gather, [&] { return int(flood.startOrder.size()) == calls; });
    --running;
    return Result(index);
  });
  EXPECT_TRUE(server.Export(kPath, kIface, std::move(table)));
  Queue<Result<Message>> done;
  for (int32_t i = 0; i < calls; ++i) {
    client.CallAsync({server.UniqueName(), kPath, kIface, "Nap", {Variant::Int32(i)}},
                     [&](Result<Message> r) { done.Push(std::move(r)); });
  }
  std::vector<bool> seen(calls, false);
  for (int i = 0; i < calls; ++i) {
    auto r = done.PopFor(60s);
    if (!r || !r->ok()) break;
    int32_t index = -1;
    if ((*r)->body.size() == 1 && FromVariant((*r)->body[0], index) && index >= 0 &&
        index < calls && !seen[index]) {
      seen[index] = true;
      ++flood.answered;
    }
  }
  std::lock_guard lock(mu);
  return flood;
}

TEST_F(ConnectionTest, CallsRunConcurrently) {
  // All fit under what the calls of one method may take.
  constexpr int kCalls = static_cast<int>(Connection::kFloodWorkers);
  Flood flood = RunFlood(*server_, *client_, kCalls, 200ms, 5s);
  EXPECT_EQ(flood.answered, kCalls);
  EXPECT_GE(flood.maxRunning, kCalls - 6);
  // The reply leaves before the worker's bookkeeping ends, so give the count a moment.
  EXPECT_TRUE(support::PollUntil(5s, [&] { return server_->CallsInFlight() == 0; }));
}

TEST_F(ConnectionTest, CallsBeyondTheCapQueueInOrder) {
  server_->SetMaxWorkers(3);
  Flood capped = RunFlood(*server_, *client_, 30, 20ms);
  EXPECT_EQ(capped.answered, 30);
  EXPECT_LE(capped.maxRunning, 3);

  server_->SetMaxWorkers(1);
  Flood serial = RunFlood(*server_, *client_, 20, 1ms);
  EXPECT_EQ(serial.answered, 20);
  EXPECT_EQ(serial.maxRunning, 1);
  std::vector<int32_t> inOrder(20);
  for (int32_t i = 0; i < 20; ++i) inOrder[i] = i;
  EXPECT_EQ(serial.startOrder, inOrder);
}

// More blocked calls of one method than there are workers: they wait, each in turn, and
// a call of another method is still answered meanwhile.
TEST_F(ConnectionTest, ABlockedFloodLeavesWorkersForOtherMethods) {
  constexpr int kBlocked = static_cast<int>(Connection::kMaxWorkers) + 20;
  std::atomic<int> entered{0};
  Queue<int> release;
  MethodTable table;
  table["Block"] = Method::Of([&]() -> Result<void> {
    ++entered;
    release.PopFor(kWait);
    return {};
  });
  table["Quick"] = Method::Of([] { return Result(int32_t{7}); });
  ASSERT_TRUE(server_->Export(kPath, kIface, std::move(table)));
  Queue<Result<Message>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    client_->CallAsync(ToServer("Block"), [&](Result<Message> r) { blocked.Push(std::move(r)); });
  }
  ASSERT_TRUE(support::PollUntil(kWait, [&] { return entered == int(Connection::kFloodWorkers); }));
  MethodCall quickCall = ToServer("Quick");
  quickCall.timeoutUsec = 20'000'000;  // fails rather than hangs behind the blocked calls
  for (int i = 0; i < 3; ++i) {
    auto quick = client_->Call(quickCall);
    ASSERT_TRUE(quick.ok()) << quick.error().text();
    EXPECT_EQ(quick->body, std::vector<Variant>{Variant::Int32(7)});
  }
  EXPECT_EQ(entered, int(Connection::kFloodWorkers));
  // A quick call leaves the count once its worker is done, a moment after its reply.
  EXPECT_TRUE(support::PollUntil(kWait, [&] { return server_->CallsInFlight() == kBlocked; }));
  release.Close();
  for (int i = 0; i < kBlocked; ++i) {
    auto r = blocked.PopFor(kWait);
    ASSERT_TRUE(r && r->ok());
  }
  EXPECT_EQ(entered, kBlocked);
}

// `method`, declared to run on the connection's I/O thread.
Method OnIoThread(Method method) {
  method.runsOn = RunsOn::kIoThread;
  return method;
}

// The only worker is held by a blocked call: a method that runs on the I/O thread is still
// answered at once, while a quick method that runs on a worker waits for the worker.
TEST_F(ConnectionTest, AHandlerOnTheIoThreadIsNotDelayedByBlockedWorkers) {
  server_->SetMaxWorkers(1);
  std::atomic<int> entered{0};
  Queue<int> release;
  auto quick = [] { return Result(int32_t{7}); };
  MethodTable table;
  table["Block"] = Method::Of([&]() -> Result<void> {
    ++entered;
    release.PopFor(kWait);
    return {};
  });
  table["QuickOnWorker"] = Method::Of(quick);
  table["QuickOnLoop"] = OnIoThread(Method::Of(quick));
  ASSERT_TRUE(server_->Export(kPath, kIface, std::move(table)));
  Queue<Result<Message>> blocked;
  Queue<Result<Message>> onWorker;
  client_->CallAsync(ToServer("Block"), [&](Result<Message> r) { blocked.Push(std::move(r)); });
  EXPECT_TRUE(support::PollUntil(kWait, [&] { return entered == 1; }));
  client_->CallAsync(ToServer("QuickOnWorker"),
                     [&](Result<Message> r) { onWorker.Push(std::move(r)); });
  MethodCall onLoop = ToServer("QuickOnLoop");
  onLoop.timeoutUsec = 20'000'000;  // fails rather than hangs behind the blocked call
  for (int i = 0; i < 3; ++i) {
    auto answer = client_->Call(onLoop);
    EXPECT_TRUE(answer.ok() && answer->body == std::vector<Variant>{Variant::Int32(7)})
        << (answer.ok() ? "another answer" : answer.error().text());
  }
  EXPECT_FALSE(onWorker.PopFor(0ms)) << "the worker-run call found a free worker";
  EXPECT_EQ(server_->CallsInFlight(), 2u);  // the blocked call and the one waiting for it
  // Every assertion above lets the test go on to here: the handlers and callbacks use locals.
  release.Close();
  auto later = onWorker.PopFor(kWait);
  ASSERT_TRUE(later && later->ok());
  EXPECT_EQ((*later)->body, std::vector<Variant>{Variant::Int32(7)});
  auto first = blocked.PopFor(kWait);
  ASSERT_TRUE(first && first->ok());
}

// A handler on the I/O thread answers as one on a worker does: its results, its error, a
// Failed error for an exception; a blocking call of its own fails at once instead of waiting
// for the thread it runs on, and the connection serves on. One that takes MayWait and answers
// that its call would wait runs again on a worker, where it may block; one that answers so on
// the worker too is answered with an error rather than never.
TEST_F(ConnectionTest, HandlersOnTheIoThreadAnswerAndCannotBlock) {
  const Error refused = Error::Named("com.example.Error.Refused", "no");
  MethodTable table;
  table["Hello"] = OnIoThread(Method::Of([](Sender sender, std::string name) {
    return Result("hello " + name + " from " + sender.name);
  }));
  table["Refuse"] = OnIoThread(Method::Of([&] { return Result<void>(refused); }));
  table["Throw"] =
      OnIoThread(Method::Of([]() -> Result<void> { throw std::runtime_error("boom"); }));
  table["AskTheBus"] = OnIoThread(Method::Of([&] {
    MethodCall ping{
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", {}};
    auto got = server_->Call(ping);
    return Result(got.ok() ? std::string("answered") : got.error().text());
  }));
  // Hands itself over to a worker, where it may block: its arguments are read again there.
  table["HandOver"] =
      Method::Of([&](MayWait mayWait, std::string word) -> std::optional<Result<std::string>> {
        if (mayWait == MayWait::kNo) return std::nullopt;
        MethodCall ping{
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", {}};
        auto got = server_->Call(ping);
        return word + (got.ok() ? " from a worker" : got.error().text());
      });
  table["NeverAnswers"] = Method::Of([](MayWait) -> std::optional<Result<void>> { return {}; });
  ASSERT_TRUE(server_->Export(kPath, kIface, std::move(table)));
  const std::string me = client_->UniqueName();
  struct Case {
    std::string member;
    std::vector<Variant> args;
    std::string wantError;  // empty: a reply with `wantText`
    std::string wantText;
  };
  const Case cases[] = {
      {"Hello", {Variant::String("you")}, "", "hello you from " + me},
      {"Refuse", {}, refused.name(), ""},
      {"Throw", {}, kErrorFailed, ""},
      {"AskTheBus", {}, "", "a blocking call cannot run on the connection's own I/O thread"},
      {"Hello", {Variant::Int32(1)}, kErrorInvalidArgs, ""},
      {"HandOver", {Variant::String("answered")}, "", "answered from a worker"},
      {"NeverAnswers", {}, kErrorFailed, ""},
      {"Hello", {Variant::String("again")}, "", "hello again from " + me},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    MethodCall call = ToServer(c.member, c.args);
    call.timeoutUsec = 20'000'000;  // a handler stuck on its own thread fails, not hangs
    auto got = client_->Call(call);
    if (!c.wantError.empty()) {
      EXPECT_EQ(ErrorName(got), c.wantError);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->body, std::vector<Variant>{Variant::String(c.wantText)});
  }
  // The handed-over call leaves the count once its worker is done, a moment after its reply.
  EXPECT_TRUE(support::PollUntil(kWait, [&] { return server_->CallsInFlight() == 0; }));
}

// A reply far larger than the socket takes at once (sd-bus asks for 8 MiB of buffer, which
// the kernel doubles) reaches its caller whole, whether the handler ran on the I/O thread or on
// a worker: the loop must go on writing it as room comes, with no other message arriving to
// wake it. The caller is busctl: sd-bus reallocates its read buffer on every read, and under a
// sanitizer each of those copies the whole buffer, which makes receiving 24 MiB in this
// process take minutes.
TEST_F(ConnectionTest, RepliesLargerThanTheSocketBufferArriveWhole) {
  // Within the bus's 32 MiB per message. Shared with the handlers, which the server holds until
  // its I/O thread has ended: busctl's answer tells this thread nothing of the handler's end.
  const auto big = std::make_shared<const std::string>(24 << 20, 'x');
  auto answerBig = [big] { return Result(*big); };
  MethodTable table;
  table["BigOnLoop"] = OnIoThread(Method::Of(answerBig));
  table["BigOnWorker"] = Method::Of(answerBig);
  ASSERT_TRUE(server_->Export(kPath, kIface, std::move(table)));
  const std::string printed = "s \"" + *big + "\"\n";
  for (const char* member : {"BigOnLoop", "BigOnWorker"}) {
    SCOPED_TRACE(member);
    // A reply left half-written fails the call after 20 s rather than hanging the test.
    auto busctl = support::RunCommand({"busctl", "--address=" + bus_->Address(), "--timeout=20",
                                       "call", server_->UniqueName(), kPath, kIface, member});
    ASSERT_EQ(busctl.status, 0) << busctl.errors;
    EXPECT_TRUE(busctl.output == printed)  // not EXPECT_EQ: a failure would print 48 MiB
        << busctl.output.size() << " bytes printed, " << printed.size() << " expected";
  }
}

// Timers run once each, in the order of their times whatever the order they were set in, on
// the I/O thread (where a blocking call is refused); a cancelled one never runs. The cancel
// follows its timer's setting well within the 300 ms before it is due, the margin of this test.
TEST_F(ConnectionTest, TimersRunOnTheIoThreadInTimeOrderUnlessCancelled) {
  Queue<std::string> ran;
  const MethodCall ping{
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", {}};
  const auto start = std::chrono::steady_clock::now();
  server_->RunAt(start + 500ms, [&] { ran.Push("last"); });
  const uint64_t cancelled = server_->RunAt(start + 300ms, [&] { ran.Push("cancelled"); });
  server_->RunAt(start + 100ms, [&] {
    ran.Push(server_->Call(ping).ok() ? "first, not on the I/O thread" : "first");
  });
  server_->CancelTimer(cancelled);
  EXPECT_EQ(ran.PopFor(kWait), "first");
  EXPECT_EQ(ran.PopFor(kWait), "last");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(ran.PopFor(0ms));
}

// SIGUSR1 is blocked before main, so every thread of this program inherits the block: a
// connection's signal watch reads it, and no thread dies of it.
const bool kUsr1Blocked = [] {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

// A watched signal runs its function on the I/O thread (where a blocking call is refused) each
// time it arrives; a signal number that does not exist, and a loop that has ended, are errors.
TEST_F(ConnectionTest, WatchedSignalsRunOnTheIoThreadEachTimeTheyArrive) {
  ASSERT_TRUE(kUsr1Blocked);
  const MethodCall ping{
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", {}};
  Queue<std::string> ran;
  ASSERT_TRUE(server_->OnSignal(SIGUSR1, [&] {
    ran.Push(server_->Call(ping).ok() ? "off the I/O thread" : "on the I/O thread");
  }));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    EXPECT_EQ(ran.PopFor(kWait), "on the I/O thread");
  }
  auto unknown = server_->OnSignal(1000, [] {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "no such signal 1000");

  std::atomic<bool> lost{false};
  server_->OnDisconnect([&] { lost = true; });
  bus_.reset();
  ASSERT_TRUE(support::PollUntil(kWait, [&] { return lost.load(); }));
  EXPECT_FALSE(server_->OnSignal(SIGUSR1, [] {}));
}

TEST_F(ConnectionTest, LostBusFailsPendingCallsAndRunsCallbacksOnce) {
  Queue<int> entered;
  Queue<int> release;
  ASSERT_TRUE(server_->Export(kPath, kIface, {{"Block", Method::Of([&]() -> Result<void> {
                                                 entered.Push(1);
                                                 release.PopFor(kWait);
                                                 return {};
                                               })}}));
  std::atomic<int> lostCalls{0};
  client_->OnDisconnect([&] { ++lostCalls; });
  Queue<Result<Message>> pending;
  client_->CallAsync(ToServer("Block"), [&](Result<Message> r) { pending.Push(std::move(r)); });
  ASSERT_TRUE(entered.PopFor(kWait));

  bus_.reset();  // the broker goes away
  auto failed = pending.PopFor(kWait);
  ASSERT_TRUE(failed);
  EXPECT_EQ(ErrorName(*failed), kErrorDisconnected);
  EXPECT_EQ(ErrorName(client_->Call(ToServer("Block"))), kErrorDisconnected);
  EXPECT_FALSE(client_->Emit(kPath, kIface, "Changed", {}));
  // sd-bus fails the pending calls before it reports the loss itself, so the callbacks may
  // still be on their way when the call's failure arrives (margin: kWait).
  ASSERT_TRUE(support::PollUntil(kWait, [&] { return lostCalls.load() > 0; }));
  std::atomic<int> late{0};
  client_->OnDisconnect([&] { ++late; });  // registered after the loss: runs at once
  EXPECT_EQ(late, 1);
  EXPECT_EQ(lostCalls, 1);

  release.Push(1);
  server_.reset();  // waits for the handler; its reply has nowhere to go
  client_.reset();
}

TEST_F(ConnectionTest, DestructorWaitsForRunningHandlers) {
  Queue<int> entered;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(server_->Export(kPath, kIface, {{"Slow", Method::Of([&]() -> Result<void> {
                                                 entered.Push(1);
                                                 std::this_thread::sleep_for(300ms);
                                                 finished = true;
                                                 return {};
                                               })}}));
  Queue<Result<Message>> reply;
  client_->CallAsync(ToServer("Slow"), [&](Result<Message> r) { reply.Push(std::move(r)); });
  ASSERT_TRUE(entered.PopFor(kWait));
  server_.reset();
  EXPECT_TRUE(finished);
  auto r = reply.PopFor(kWait);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok()) << ErrorName(*r);  // answered before the connection closed
}

// A method whose calls wait until the test releases them, counting those that came in. The
// calls share its state, so one still held when a test stops early is released and finds that
// state alive.
class Held {
 public:
  ~Held() { Release(); }
  Method Block() const {
    return Method::Of([state = state_]() -> Result<void> {
      ++state->entered;
      state->release.PopFor(kWait);
      return {};
    });
  }
  int Entered() const { return state_->entered; }
  void Release() { state_->release.Close(); }

 private:
  struct State {
    std::atomic<int> entered{0};
    Queue<int> release;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The error name of each answer, in arrival order ("" for success).
std::vector<std::string> ErrorNames(Queue<Result<Message>>& answers, size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    auto r = answers.PopFor(kWait);
    if (!r) break;
    names.push_back(r->ok() ? "" : ErrorName(*r));
  }
  return names;
}

// One caller's calls beyond its bound are refused at once, without running; once its calls
// have been answered, it may call again.
TEST_F(ConnectionTest, ACallersCallsBeyondItsBoundAreRefusedAtOnce) {
  server_->SetCallLimits(4, 100);
  Held held;
  ASSERT_TRUE(server_->Export(kPath, kIface, {{"Block", held.Block()}}));
  Queue<Result<Message>> answers;
  for (int i = 0; i < 6; ++i) {
    client_->CallAsync(ToServer("Block"), [&](Result<Message> r) { answers.Push(std::move(r)); });
  }
  EXPECT_EQ(ErrorNames(answers, 2),
            std::vector<std::string>(2, kErrorLimitsExceeded));  // while the others are held
  EXPECT_TRUE(support::PollUntil(kWait, [&] { return held.Entered() == 4; }));
  held.Release();
  EXPECT_EQ(ErrorNames(answers, 4), std::vector<std::string>(4, ""));
  EXPECT_TRUE(client_->Call(ToServer("Block")).ok());
  EXPECT_EQ(held.Entered(), 5);
}

// Sends calls of "Block" to the server args[1] on the bus args[0] from two connections of this
// user, three each, and reports the error names of the first args[2] answers.
const support::ChildTask kFloodAsUser("bus.FloodAsUser", [](const support::ChildArgs& args) {
  Queue<Result<Message>> answers;  // outlives the connections, which fail their calls on closing
  std::vector<std::shared_ptr<Connection>> conns;
  for (int c = 0; c < 2; ++c) {
    auto conn = Connection::Open(args.at(0));
    if (!conn.ok()) return support::CallerResult{2, conn.error().text()};
    conns.push_back(conn.value());
    for (int i = 0; i < 3; ++i) {
      conns.back()->CallAsync({args.at(1), kPath, kIface, "Block", {}},
                              [&](Result<Message> r) { answers.Push(std::move(r)); });
    }
  }
  const size_t expected = std::stoul(args.at(2));
  std::string names;
  for (const std::string& name : ErrorNames(answers, expected)) names += name + ";";
  return support::CallerResult{0, names};
});

// A user's calls count together across its connections; root's calls are bounded per caller
// only, so root still gets through while another user is at its bound.
TEST_F(ConnectionTest, AUsersCallsAreBoundedAcrossItsConnectionsButRootsAreNot) {
  server_->SetCallLimits(100, 4);
  Held held;
  ASSERT_TRUE(server_->Export(kPath, kIface, {{"Block", held.Block()}}));
  auto flood = support::RunAsNobody(kFloodAsUser, {bus_->Address(), server_->UniqueName(), "2"});
  ASSERT_EQ(flood.code, 0) << flood.text;
  EXPECT_EQ(flood.text, std::string(kErrorLimitsExceeded) + ";" + kErrorLimitsExceeded + ";");
  ASSERT_TRUE(support::PollUntil(kWait, [&] { return held.Entered() == 4; }));
  Queue<Result<Message>> answers;
  for (int i = 0; i < 6; ++i) {
    client_->CallAsync(ToServer("Block"), [&](Result<Message> r) { answers.Push(std::move(r)); });
  }
  EXPECT_TRUE(support::PollUntil(kWait, [&] { return held.Entered() == 10; }));
  held.Release();
  EXPECT_EQ(ErrorNames(answers, 6), std::vector<std::string>(6, ""));
}

// OpenSystem makes a private connection to the bus System() uses, with options of its own: a
// part of the process may pass descriptors while the shared connection declines them.
TEST_F(ConnectionTest, OpenSystemMakesAPrivateConnectionWithItsOwnOptions) {
  auto env = support::ScopedEnv::SystemBus(*bus_);
  ASSERT_TRUE(server_->Export(kPath, kIface, {{"Fd", EchoMethod("h")}}));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UnixFd readEnd = UnixFd::Adopt(fds[0]);
  UnixFd writeEnd = UnixFd::Adopt(fds[1]);
  struct Case {
    bool acceptFds;
    bool sent;
  } cases[] = {{true, true}, {false, false}};
  std::set<std::string> names;
  for (const Case& c : cases) {
    auto conn = Connection::OpenSystem({.acceptFds = c.acceptFds});
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    names.insert(conn.value()->UniqueName());
    auto echoed =
        conn.value()->Call({server_->UniqueName(), kPath, kIface, "Fd", {Variant::Fd(readEnd)}});
    EXPECT_EQ(echoed.ok(), c.sent) << "acceptFds " << c.acceptFds << ": " << ErrorName(echoed);
  }
  EXPECT_EQ(names.size(), 2u) << "each call makes a connection of its own";
}

// A connection that declines file descriptors never gets a call carrying one: the bus refuses
// it. Calls without descriptors are served as before.
TEST_F(ConnectionTest, DecliningFdsKeepsCallsCarryingThemAway) {
  auto server = Connection::Open(bus_->Address(), {.acceptFds = false});
  ASSERT_TRUE(server.ok()) << server.error().text();
  std::atomic<int> ran{0};
  auto counted = [&](const std::string& sig) {
    Method m = EchoMethod(sig);
    m.invoke = [&ran](Message& call) {
      ++ran;
      return Reply(call.body);
    };
    return m;
  };
  ASSERT_TRUE(server.value()->Export(kPath, kIface, {{"Fd", counted("h")}, {"Str", counted("s")}}));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UnixFd readEnd = UnixFd::Adopt(fds[0]);
  UnixFd writeEnd = UnixFd::Adopt(fds[1]);
  MethodCall withFd{server.value()->UniqueName(), kPath, kIface, "Fd", {Variant::Fd(readEnd)}};
  auto refused = client_->Call(withFd);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ran, 0) << ErrorName(refused);
  MethodCall plain{server.value()->UniqueName(), kPath, kIface, "Str", {Variant::String("x")}};
  auto served = client_->Call(plain);
  ASSERT_TRUE(served.ok()) << ErrorName(served);
  EXPECT_EQ(served->body, std::vector<Variant>{Variant::String("x")});
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace hardenix::bus
