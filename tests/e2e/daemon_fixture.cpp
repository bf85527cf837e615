// SPDX-License-Identifier: LGPL-2.1-or-later
// The end-to-end fixture: daemon start, calls, the log reader and the Receipt subscriber.
#include "tests/e2e/daemon_fixture.h"

#include <iostream>

#include "tests/support/regex.h"
#include "tests/support/temp_dir.h"

namespace hardenix::e2e {

using std::chrono::seconds;

// An index past the end gives "" as well, so Str(0) can be asked of an error answer, whose `out`
// stays empty.
std::string Answer::Str(size_t i) const {
  std::string s;
  if (i < out.size()) (void)bus::FromVariant(out[i], s);
  return s;
}

std::vector<LogRecord> ParseLog(const std::string& text) {
  static const support::Regex head(R"(^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) ([^ :]+):(\d+): )");
  std::vector<LogRecord> records;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts, since the log may be read while the daemon is
    // writing it.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (const auto m = head.Search(line)) {
      records.push_back({m->groups[1], m->groups[2], std::stoi(m->groups[3]),
                         line.substr(m->position + m->length)});
    } else if (!records.empty()) {
      // An empty line is kept too: a message that itself ends in a newline leaves one behind, and
      // "error code: 1" plus an empty line becomes "error code: 1\n".
      records.back().message += "\n" + line;
    } else {
      records.push_back({"", "", 0, line});  // not a record: shows up in a failing comparison
    }
    start = end + 1;
  }
  return records;
}

namespace {

bus::MethodCall DaemonCall(const std::string& member, std::vector<bus::Variant> args) {
  return {kBusName, kObjectPath, kInterfaceName, member, std::move(args)};
}

Answer ToAnswer(const bus::Result<bus::Message>& reply) {
  Answer answer;
  if (reply.ok()) {
    answer.out = reply->body;
  } else if (reply.error().received()) {
    answer.errorName = reply.error().name();
    answer.errorText = reply.error().text();
  } else {
    // No error reply came from the other side, so there is no name to copy; a fixed one is set
    // because Answer::ok() only tests whether errorName is empty.
    answer.errorName = "transport";
    answer.errorText = reply.error().text();
  }
  return answer;
}

}  // namespace

Answer CallDaemon(bus::Connection& conn, const std::string& member,
                  std::vector<bus::Variant> args) {
  bus::MethodCall call = DaemonCall(member, std::move(args));
  call.timeoutUsec = std::chrono::microseconds(kCallTimeout).count();
  return ToAnswer(conn.Call(call));
}

std::future<Answer> CallDaemonAsync(bus::Connection& conn, const std::string& member,
                                    std::vector<bus::Variant> args) {
  // The promise must outlive this function, so the callback holds it through a shared_ptr; a
  // std::promise itself cannot be copied.
  auto promise = std::make_shared<std::promise<Answer>>();
  bus::MethodCall call = DaemonCall(member, std::move(args));
  call.timeoutUsec = 0;  // no limit
  conn.CallAsync(call, [promise](bus::Result<bus::Message> r) { promise->set_value(ToAnswer(r)); });
  return promise->get_future();
}

std::vector<bus::Variant> EnableArgs(bool enable, bool deleteadm, const std::string& sysadm,
                                     const std::string& secuadm, const std::string& audadm) {
  return {bus::ToVariant(enable), bus::ToVariant(deleteadm), bus::ToVariant(sysadm),
          bus::ToVariant(secuadm), bus::ToVariant(audadm)};
}

// The bus comes before the fake authority, which is started on it. fakeAuthority_ is read here, so
// a subclass has to change it before SetUp runs.
void DaemonTest::SetUp() {
  SKIP_WITHOUT_NAMESPACES();
  bus_ = support::PrivateBus::Start();
  if (fakeAuthority_) authority_ = support::FakeAuthority::Start(*bus_);
  script_.InstallIn(box_);
}

void DaemonTest::TearDown() {
  // In a ThreadSanitizer build the daemon is checked too: any report it made fails the test.
  if (daemon_) {
    EXPECT_EQ(daemon_->Stderr().find("ThreadSanitizer"), std::string::npos)
        << "the daemon made a ThreadSanitizer report";
  }
  // Comes after the ThreadSanitizer check, so a report found there also gets the daemon's output
  // printed.
  if (!HasFailure()) return;
  if (daemon_) std::cerr << "daemon stderr:\n" << daemon_->Stderr() << "\n";
  std::cerr << "daemon log:\n" << box_.ReadFile(kLogFile) << "\n";
}

std::unique_ptr<support::Process> DaemonTest::RunDaemon(std::vector<std::string> env) {
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_->Address());
  return box_.Run({daemonPath_}, std::move(env));
}

// The client connects only once the daemon owns its name, so a first call finds it there.
// Subscribing is the last step, and Receipt signals are counted from then on.
void DaemonTest::StartDaemon(std::vector<std::string> env) {
  daemon_ = RunDaemon(std::move(env));
  ASSERT_TRUE(daemon_->WaitForLine("dbus success", seconds(20))) << daemon_->Stderr();
  ASSERT_TRUE(bus_->WaitForName(kBusName, seconds(10)));
  auto conn = bus::Connection::Open(bus_->Address());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  client_ = conn.value();
  Subscribe();
}

void DaemonTest::Subscribe() {
  // The sink is in place before the match rule is added, so no signal let through by the rule can
  // arrive uncounted.
  client_->AddSignalSink([this](const bus::Message& m) {
    if (m.interface != kInterfaceName || m.member != "Receipt" || m.path != kObjectPath) return;
    // Exactly one boolean true counts as a receipt; false, another type, an empty body or extra
    // values raise the malformed count instead.
    const bool exact = m.body.size() == 1 && m.body[0] == bus::Variant::Bool(true);
    ++(exact ? receipts_ : malformedReceipts_);
  });
  bus::MethodCall match;
  match.destination = "org.freedesktop.DBus";
  match.path = "/org/freedesktop/DBus";
  match.interface = "org.freedesktop.DBus";
  match.member = "AddMatch";
  // A bus passes broadcast signals only to connections with a matching rule, so without this call
  // both counters would stay at 0.
  match.args = {bus::ToVariant(std::string("type='signal',interface='") + kInterfaceName +
                               "',member='Receipt'")};
  auto added = client_->Call(match);
  ASSERT_TRUE(added.ok()) << added.error().text();
}

Answer DaemonTest::Call(const std::string& member, std::vector<bus::Variant> args) {
  return CallDaemon(*client_, member, std::move(args));
}

std::vector<LogRecord> DaemonTest::Log() const {
  return ParseLog(box_.ReadFile(kLogFile));
}

// `first` counts records, not lines of text. Taking Log().size() before a call and passing it here
// gives just the records added since; an index past the end gives an empty list.
std::vector<std::string> DaemonTest::LogMessagesSince(size_t first) const {
  std::vector<std::string> messages;
  auto records = Log();
  for (size_t i = first; i < records.size(); ++i) messages.push_back(records[i].message);
  return messages;
}

bool DaemonTest::WaitForLogMessage(const std::string& message,
                                   std::chrono::milliseconds timeout) const {
  return support::PollUntil(timeout, [&] {
    // Each poll reads and parses the whole log again, and the full message must be equal,
    // continuation lines included.
    for (const LogRecord& r : Log()) {
      if (r.message == message) return true;
    }
    return false;
  });
}

namespace {

// A call argument as text for a child task: "b:true", "i:-2", "u:7" or "s:<any text>".
std::string ArgText(const bus::Variant& v) {
  const auto& sig = v.signature();
  // get<T>() is tested as a pointer, so the first type that fits picks the tag that ArgFromText
  // switches on.
  if (const bool* b = v.get<bool>()) return "b:" + std::string(*b ? "true" : "false");
  if (const int32_t* i = v.get<int32_t>()) return "i:" + std::to_string(*i);
  if (const uint32_t* u = v.get<uint32_t>()) return "u:" + std::to_string(*u);
  if (sig == "s") return "s:" + *v.get<std::string>();
  support::Die("a nobody call cannot carry a value of type " + sig);
}

bus::Variant ArgFromText(const std::string& text) {
  // Skips the tag and its colon only, so later colons survive: "s:a:b" gives "a:b", and "s:" gives
  // an empty string.
  const std::string value = text.substr(2);
  switch (text.at(0)) {
    case 'b':
      return bus::Variant::Bool(value == "true");
    case 'i':
      return bus::Variant::Int32(std::stoi(value));
    case 'u':
      // Parsed as unsigned long because values above 2147483647 would make std::stoi throw.
      return bus::Variant::Uint32(static_cast<uint32_t>(std::stoul(value)));
    default:
      return bus::Variant::String(value);
  }
}

// args: the bus address, the member, then the call's arguments as ArgText.
support::CallerResult CallFromChild(const support::ChildArgs& args) {
  auto conn = bus::Connection::Open(args.at(0));
  if (!conn.ok()) return {2, conn.error().text()};
  std::vector<bus::Variant> in;
  for (size_t i = 2; i < args.size(); ++i) in.push_back(ArgFromText(args[i]));
  Answer a = CallDaemon(*conn.value(), args.at(1), std::move(in));
  // A successful reply without out-values, such as Enable's, gives code 0 with empty text.
  if (a.ok()) return {0, a.Str(0)};
  return {1, a.errorName + "|" + a.errorText};
}

const support::ChildTask kCallDaemon("e2e.CallDaemon", CallFromChild);

}  // namespace

support::CallerResult DaemonTest::CallAsNobody(const std::string& member,
                                               std::vector<bus::Variant> args) {
  // The order is what CallFromChild reads by index: address at 0, member at 1, arguments from 2.
  // EnableArgs(true) is sent as "b:true", "b:false", "s:sys-pw", "s:secu-pw", "s:aud-pw".
  support::ChildArgs taskArgs = {bus_->Address(), member};
  for (const bus::Variant& v : args) taskArgs.push_back(ArgText(v));
  return support::RunAsNobody(kCallDaemon, taskArgs);
}

// Dereferences daemon_, so it needs StartDaemon first; before that, tests place the file with
// box_.PutFile.
void DaemonTest::WriteState(const std::string& state) {
  support::WriteInside(*daemon_, kStateFile, state);
}

void DaemonTest::RemoveInside(const std::string& path) {
  // With -f, rm also exits with 0 when the file is already missing, so a test may remove it twice.
  auto rm = box_.RunBeside(*daemon_, {"/bin/rm", "-f", path});
  ASSERT_EQ(rm->WaitExit(seconds(10)), 0) << rm->Stderr();
}

}  // namespace hardenix::e2e
