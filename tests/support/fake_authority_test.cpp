// SPDX-License-Identifier: LGPL-2.1-or-later
// Checks the fake authority over a real bus: each configured answer, the exact request
// record (with signatures and the text of every value type), malformed calls recorded and
// refused, delayed answers that block neither each other nor later calls, and its properties.
#include "tests/support/fake_authority.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "tests/support/command.h"
#include "tests/support/private_bus.h"

namespace hardenix::support {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kPolkitInterface = "org.freedesktop.PolicyKit1.Authority";
// The signature the fake declares for the method. A call whose body has another one is recorded
// and then refused with InvalidArgs, so WriteWellFormed and the Client tests depend on this
// string.
constexpr const char* kCheckSignature = "(sa{sv})sa{ss}us";
constexpr const char* kCheckAction = "com.velmor.daemon.Hardenix";

// Writes a CheckAuthorization body into a message; returns what sd-bus returned.
using BodyWriter = std::function<int(sd_bus_message*)>;

// sd-bus takes the values as a flat list: an array is preceded by its number of entries and a
// variant's value by its signature. So 1, "name", "s", ":1.42" is one subject detail, and after
// the action 0 is the count of details, 1 the flags and "" the cancellation id.
int WriteWellFormed(sd_bus_message* m) {
  return sd_bus_message_append(m, kCheckSignature, "system-bus-name", 1, "name", "s", ":1.42",
                               kCheckAction, 0, 1, "");
}

// A connection of the test's own, for what busctl cannot do: bodies of any signature, values
// of every type, and many calls in flight at once.
class Client {
 public:
  // A constructor cannot use the ASSERT macros, which return from the function they stand in, so a
  // failed connection is reported and the test runs on.
  explicit Client(const std::string& address) {
    if (SdConnect(address, &bus_) < 0) ADD_FAILURE() << "cannot connect to " << address;
  }

  // Calls CheckAuthorization with the given body; returns the reply's error name, or "" when
  // the reply is a method return.
  std::string Call(const BodyWriter& write) {
    SdMessage call = NewCheck(write);
    SdError error;
    sd_bus_message* reply = nullptr;
    // Blocks until the reply comes; timeout 0 selects sd-bus's default. A local failure such as a
    // timeout fills in the error just as an error reply does, so "" does mean a method return. The
    // reply stays null on failure, which the unref accepts.
    sd_bus_call(bus_.get(), call.get(), 0, error.get(), &reply);
    sd_bus_message_unref(reply);
    return error.get()->name ? error.get()->name : "";
  }

  // Sends well-formed calls without waiting; their replies are counted by Pump.
  void Send(int count) {
    // Far longer than the hour for which a test holds its calls, so that a timeout is not counted
    // as an error reply. The product is 86,400,000,000, too large for 32 bits, hence the ull.
    constexpr uint64_t kNoTimeoutUsec = 24ull * 3600 * 1000 * 1000;
    for (int i = 0; i < count; ++i) {
      SdMessage call = NewCheck(WriteWellFormed);
      // With no slot requested, the callback stays registered with the connection. It is given
      // this object's address, so the client must not move while replies are pending. A failed
      // ASSERT leaves Send, not the test that called it.
      ASSERT_GE(
          sd_bus_call_async(bus_.get(), nullptr, call.get(), &Client::Count, this, kNoTimeoutUsec),
          0);
    }
    // The async calls may still sit in the connection's write queue. The tests next wait for the
    // fake to record them without processing this connection, so they have to be pushed out here.
    ASSERT_GE(sd_bus_flush(bus_.get()), 0);
  }

  // Processes the replies that have arrived, waiting up to timeout until done() holds.
  bool Pump(const std::function<bool()>& done, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // One call of sd_bus_process handles at most one message, so it is repeated until nothing is
      // left to do. Count runs inside it, which brings the counters up to date before done() looks
      // at them.
      while (sd_bus_process(bus_.get(), nullptr) > 0) {
      }
      // Checked before the deadline, so that even a timeout of 0 handles what has already arrived
      // and can still succeed.
      if (done()) return true;
      // Worked out anew on each turn: a wakeup that does not satisfy done() must not extend the
      // total wait. The result of the wait is not needed, since the loop processes and checks
      // again either way.
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= milliseconds(0)) return false;
      sd_bus_wait(bus_.get(), std::chrono::duration_cast<std::chrono::microseconds>(left).count());
    }
  }

  // Filled in by Count. A challenge counts as refused, because its first boolean is false; a reply
  // that cannot be read as a polkit result counts as an error.
  int authorized = 0;
  int refused = 0;
  int errors = 0;
  int replies() const { return authorized + refused + errors; }

 private:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The new message
  // is handed to its owner before the writer runs, so the writer merely borrows the pointer.
  SdMessage NewCheck(const BodyWriter& write) {
    sd_bus_message* call = nullptr;
    EXPECT_GE(sd_bus_message_new_method_call(bus_.get(), &call, kPolkitName, kPolkitPath,
                                             kPolkitInterface, "CheckAuthorization"),
              0);
    SdMessage owned(call);
    EXPECT_GE(write(call), 0);
    return owned;
  }

  static int Count(sd_bus_message* reply, void* self, sd_bus_error*) {
    Client& client = *static_cast<Client*>(self);
    // sd-bus stores a D-Bus boolean as an int, so a bool here would be overrun by the read. The
    // structure has to be entered before its members can be read, and an error reply has no such
    // structure, so that is tested first.
    int isAuthorized = 0;
    int isChallenge = 0;
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT, "bba{ss}") <= 0 ||
        sd_bus_message_read(reply, "bb", &isAuthorized, &isChallenge) < 0) {
      ++client.errors;
    } else {
      ++(isAuthorized ? client.authorized : client.refused);
    }
    return 0;
  }

  SdBus bus_;
};

class FakeAuthorityTest : public testing::Test {
 protected:
  // Takes the subject details flattened as key, variant signature, value. busctl wants the number
  // of entries before them, so nine strings give "3"; a list whose length is not a multiple of
  // three would make the arguments that follow be misread. The rest is fixed: one detail, flags 1
  // and a cancellation id, which RecordsEveryFieldWithItsSignature expects back.
  std::vector<std::string> CheckArgs(std::vector<std::string> subjectDetails) {
    std::vector<std::string> argv = {"/usr/bin/busctl",
                                     "--address=" + bus_->Address(),
                                     "call",
                                     "org.freedesktop.PolicyKit1",
                                     "/org/freedesktop/PolicyKit1/Authority",
                                     "org.freedesktop.PolicyKit1.Authority",
                                     "CheckAuthorization",
                                     "(sa{sv})sa{ss}us",
                                     "system-bus-name",
                                     std::to_string(subjectDetails.size() / 3)};
    argv.insert(argv.end(), subjectDetails.begin(), subjectDetails.end());
    argv.insert(argv.end(), {"com.velmor.daemon.Hardenix", "1", "key", "value", "1", "cancel-7"});
    return argv;
  }
  CommandResult Check() { return RunCommand(CheckArgs({"name", "s", ":1.42"})); }
  AuthorityRequest LastRequest() {
    // With nothing recorded, the failure is noted and an empty request returned, since back() on
    // an empty vector is undefined. The caller's comparisons then go on to fail by themselves.
    auto requests = fake_->Requests();
    if (requests.empty()) ADD_FAILURE() << "no request recorded";
    return requests.empty() ? AuthorityRequest{} : requests.back();
  }

  // The order of these two matters: the fake is started on the bus, and members are destroyed in
  // reverse, so the fake is gone before its bus. Each test gets a new pair and so starts with no
  // requests, no delay and the answer "authorized".
  std::unique_ptr<PrivateBus> bus_ = PrivateBus::Start();
  std::unique_ptr<FakeAuthority> fake_ = FakeAuthority::Start(*bus_);
};

TEST_F(FakeAuthorityTest, AnswersAsConfigured) {
  struct Case {
    FakeAuthority::Answer answer;
    int status;
    std::string output;
  };
  // busctl prints the reply's signature and then its values: authorized, challenge and the number
  // of details, which is 0 here.
  const Case cases[] = {
      {FakeAuthority::Answer::kAuthorized, 0, "(bba{ss}) true false 0\n"},
      {FakeAuthority::Answer::kNotAuthorized, 0, "(bba{ss}) false false 0\n"},
      {FakeAuthority::Answer::kChallenge, 0, "(bba{ss}) false true 0\n"},
  };
  for (const Case& c : cases) {
    fake_->SetAnswer(c.answer);
    auto r = Check();
    EXPECT_EQ(r.status, c.status) << r.errors;
    EXPECT_EQ(r.output, c.output);
  }
  // Both calls are needed: SetError changes the name and text of the error but does not select it
  // as the answer.
  fake_->SetAnswer(FakeAuthority::Answer::kError);
  fake_->SetError("org.freedesktop.PolicyKit1.Error.NotAuthorized", "no such action");
  auto r = Check();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.errors.find("no such action"), std::string::npos) << r.errors;
  // Three from the loop and the one answered with an error, as a request is recorded before its
  // answer is chosen.
  EXPECT_EQ(fake_->Requests().size(), 4u);
}

TEST_F(FakeAuthorityTest, RecordsEveryFieldWithItsSignature) {
  auto r = RunCommand(CheckArgs({"name", "s", ":1.42", "pid", "u", "42", "start", "t", "7"}));
  ASSERT_EQ(r.status, 0) << r.errors;
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const AuthorityRequest& q = requests[0];
  // rfind with position 0 can match at the start alone, so this tests for a prefix. The bus
  // assigns the rest of the unique name, which the test cannot know.
  EXPECT_EQ(q.sender.rfind(":1.", 0), 0u) << q.sender;
  EXPECT_EQ(q.signature, "(sa{sv})sa{ss}us");
  EXPECT_EQ(q.subjectKind, "system-bus-name");
  const std::map<std::string, AuthorityRequest::Value> subject = {
      {"name", {"s", ":1.42"}}, {"pid", {"u", "42"}}, {"start", {"t", "7"}}};
  EXPECT_EQ(q.subjectDetails, subject);
  EXPECT_EQ(q.actionId, "com.velmor.daemon.Hardenix");
  EXPECT_EQ(q.details, (std::map<std::string, std::string>{{"key", "value"}}));
  EXPECT_EQ(q.flags, 1u);
  EXPECT_EQ(q.cancellationId, "cancel-7");
}

// Subject details of every type: the signature of the variant's content and the value's text.
TEST_F(FakeAuthorityTest, RecordsTheTextOfEveryValueType) {
  struct Row {
    std::string key;
    // Appends one whole variant: "v", the signature of its content, then the value. Types narrower
    // than int are passed as int, while the 64-bit types need arguments of full width.
    std::function<int(sd_bus_message*)> appendVariant;
    AuthorityRequest::Value want;
  };
  // The doubles cover each layout of the fake's number text. 100.0 has the digit 1 and exponent 2,
  // so it is padded to 100 and gets ".0"; 1e16 and 1.5e-5 fall just outside the exponents -4 to 15
  // and keep the e form; -123456.789 has exponent 5, so the point follows six digits. In the last
  // row the outer variant's content is itself a variant, so the signature is "v" and the text that
  // of the inner value.
  const Row rows[] = {
      {"bool", [](auto m) { return sd_bus_message_append(m, "v", "b", 1); }, {"b", "1"}},
      {"byte", [](auto m) { return sd_bus_message_append(m, "v", "y", 65); }, {"y", "65"}},
      {"int16", [](auto m) { return sd_bus_message_append(m, "v", "n", -3); }, {"n", "-3"}},
      {"uint16", [](auto m) { return sd_bus_message_append(m, "v", "q", 65535); }, {"q", "65535"}},
      {"int64",
       [](auto m) { return sd_bus_message_append(m, "v", "x", int64_t{-9000000000}); },
       {"x", "-9000000000"}},
      {"uint64",
       [](auto m) { return sd_bus_message_append(m, "v", "t", UINT64_MAX); },
       {"t", "18446744073709551615"}},
      {"tenth", [](auto m) { return sd_bus_message_append(m, "v", "d", 0.1); }, {"d", "0.1"}},
      {"whole", [](auto m) { return sd_bus_message_append(m, "v", "d", 100.0); }, {"d", "100.0"}},
      {"large", [](auto m) { return sd_bus_message_append(m, "v", "d", 1e16); }, {"d", "1e+16"}},
      {"small",
       [](auto m) { return sd_bus_message_append(m, "v", "d", 1.5e-5); },
       {"d", "1.5e-05"}},
      {"fraction",
       [](auto m) { return sd_bus_message_append(m, "v", "d", -123456.789); },
       {"d", "-123456.789"}},
      {"path", [](auto m) { return sd_bus_message_append(m, "v", "o", "/a/b"); }, {"o", "/a/b"}},
      {"sig", [](auto m) { return sd_bus_message_append(m, "v", "g", "a{sv}"); }, {"g", "a{sv}"}},
      {"ints",
       [](auto m) { return sd_bus_message_append(m, "v", "ai", 2, 1, 2); },
       {"ai", "[1, 2]"}},
      {"none", [](auto m) { return sd_bus_message_append(m, "v", "as", 0); }, {"as", "[]"}},
      {"dict",
       [](auto m) { return sd_bus_message_append(m, "v", "a{si}", 1, "k", 5); },
       {"a{si}", "{k: 5}"}},
      {"struct",
       [](auto m) { return sd_bus_message_append(m, "v", "(si)", "x", 7); },
       {"(si)", "(x, 7)"}},
      {"variant",
       [](auto m) { return sd_bus_message_append(m, "v", "v", "s", "inner"); },
       {"v", "inner"}},
  };
  Client client(bus_->Address());
  const std::string error = client.Call([&](sd_bus_message* m) {
    // Built step by step because the entries come from a loop. Once a step fails, r keeps that
    // error and the later steps are skipped; NewCheck reports it. The two closes after the loop
    // end the array and then the subject structure, after which the remaining fields follow at the
    // top level.
    int r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "sa{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "s", "unix-process");
    if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    for (const Row& row : rows) {
      if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
      if (r >= 0) r = sd_bus_message_append(m, "s", row.key.c_str());
      if (r >= 0) r = row.appendVariant(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r < 0 ? r : sd_bus_message_append(m, "sa{ss}us", kCheckAction, 0, 0, "c");
  });
  EXPECT_EQ(error, "");
  const AuthorityRequest q = LastRequest();
  EXPECT_EQ(q.signature, kCheckSignature);
  EXPECT_EQ(q.subjectKind, "unix-process");
  for (const Row& row : rows) {
    // Must stop the test when a key is missing, as at() would throw on the next line.
    ASSERT_TRUE(q.subjectDetails.count(row.key)) << row.key;
    EXPECT_EQ(q.subjectDetails.at(row.key), row.want) << row.key;
  }
  // Shows that nothing beyond the rows was recorded. It needs the keys of the rows to differ,
  // since the details are kept in a map.
  EXPECT_EQ(q.subjectDetails.size(), std::size(rows));
  EXPECT_EQ(q.cancellationId, "c");
}

// A body of another signature is recorded as far as it matches and refused with InvalidArgs;
// the fake goes on answering.
TEST_F(FakeAuthorityTest, RecordsAndRefusesMalformedCalls) {
  struct Case {
    std::string signature;
    BodyWriter write;
    std::string subjectKind;
    std::map<std::string, AuthorityRequest::Value> subject;
    std::string actionId;
    uint32_t flags;
  };
  // The fake reads fields in order until one does not fit. The first two bodies fail at the
  // subject structure, so "hello" is not kept at all. The third differs in its last field alone, a
  // number in place of the cancellation id, so everything up to flags 1 is recorded.
  const Case cases[] = {
      {"", [](auto) { return 0; }, "", {}, "", 0},
      {"s", [](auto m) { return sd_bus_message_append(m, "s", "hello"); }, "", {}, "", 0},
      {"(sa{sv})sa{ss}uu",
       [](auto m) {
         return sd_bus_message_append(m, "(sa{sv})sa{ss}uu", "unix-process", 1, "pid", "u", 42,
                                      kCheckAction, 0, 1, 7);
       },
       "unix-process",
       {{"pid", {"u", "42"}}},
       kCheckAction,
       1},
  };
  Client client(bus_->Address());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(client.Call(c.write), "org.freedesktop.DBus.Error.InvalidArgs");
    const AuthorityRequest q = LastRequest();
    EXPECT_EQ(q.sender.rfind(":1.", 0), 0u) << q.sender;
    EXPECT_EQ(q.signature, c.signature);
    EXPECT_EQ(q.subjectKind, c.subjectKind);
    EXPECT_EQ(q.subjectDetails, c.subject);
    EXPECT_EQ(q.actionId, c.actionId);
    EXPECT_TRUE(q.details.empty());
    EXPECT_EQ(q.flags, c.flags);
    EXPECT_EQ(q.cancellationId, "");
  }
  // Sent on the connection whose calls were just refused, which shows that it still works. The
  // count below includes the refused calls: three and this one.
  EXPECT_EQ(client.Call(WriteWellFormed), "");
  EXPECT_EQ(fake_->Requests().size(), std::size(cases) + 1);
}

TEST_F(FakeAuthorityTest, RefusesUnknownAnswersAndBadErrorNames) {
  // Each row is a method, its signature and its arguments. "NoDots" has a single element where an
  // error name needs two, and in "org.1bad" an element starts with a digit.
  const std::vector<std::string> calls[] = {
      {"SetAnswer", "s", "perhaps"},
      {"SetError", "ss", "NoDots", "text"},
      {"SetError", "ss", "org.1bad", "text"},
  };
  for (const auto& call : calls) {
    std::vector<std::string> argv = {"busctl",    "--address=" + bus_->Address(),
                                     "call",      kPolkitName,
                                     kPolkitPath, "org.freedesktop.DBus.Mock"};
    argv.insert(argv.end(), call.begin(), call.end());
    auto r = RunCommand(argv);
    EXPECT_NE(r.status, 0) << call[2];
  }
  EXPECT_EQ(Check().output, "(bba{ss}) true false 0\n") << "the configuration is unchanged";
}

TEST_F(FakeAuthorityTest, DelayedAnswerDoesNotBlockTheFake) {
  fake_->SetDelay(seconds(60));
  auto pending = Process::StartOrDie({CheckArgs({"name", "s", ":1.1"}), {}, {}});
  // The delay is read when a call arrives, so it must not be reset before the first call is in.
  // Once the record exists that call is bound to be held, as the fake records and holds it before
  // it turns to another message.
  ASSERT_TRUE(fake_->WaitForRequests(1, seconds(30)));
  fake_->SetDelay(seconds(0));  // answered while the first request still waits
  EXPECT_EQ(Check().output, "(bba{ss}) true false 0\n");
  EXPECT_TRUE(pending->Running());
}

// Many calls held for an hour at once (as the benchmark holds them) leave the fake free to
// answer a later call at once.
TEST_F(FakeAuthorityTest, ManyHeldCallsBlockNoLaterCall) {
  constexpr int kHeld = 100;  // below the bus's limit of pending replies per connection
  fake_->SetDelay(hours(1));
  Client client(bus_->Address());
  client.Send(kHeld);
  ASSERT_TRUE(fake_->WaitForRequests(kHeld, seconds(30)));
  fake_->SetDelay(seconds(0));
  EXPECT_EQ(Check().output, "(bba{ss}) true false 0\n");
  // done() is never true and the timeout is 0, so this handles whatever has arrived and returns at
  // once. Without it the counters would be 0 even if replies were waiting unread.
  client.Pump([] { return false; }, milliseconds(0));
  EXPECT_EQ(client.replies(), 0) << "the held calls are still held";
}

// Held calls are answered when their time comes, with the answer in force when they arrived.
TEST_F(FakeAuthorityTest, HeldCallsKeepTheAnswerOfTheirArrival) {
  constexpr int kHeld = 20;
  fake_->SetAnswer(FakeAuthority::Answer::kNotAuthorized);
  fake_->SetDelay(seconds(1));
  Client client(bus_->Address());
  client.Send(kHeld);
  ASSERT_TRUE(fake_->WaitForRequests(kHeld, seconds(30)));
  // Changed after all the calls have arrived, each of which carries its own copy of the earlier
  // answer. Replies that come in before Pump runs wait on the connection and are not lost.
  fake_->SetAnswer(FakeAuthority::Answer::kAuthorized);
  // Due a second after they arrived; 30 s is the margin for a loaded machine.
  ASSERT_TRUE(client.Pump([&] { return client.replies() == kHeld; }, seconds(30)));
  // As the replies number exactly kHeld, this also rules out any that were authorized or failed.
  EXPECT_EQ(client.refused, kHeld);
}

TEST_F(FakeAuthorityTest, OffersTheAuthorityProperties) {
  auto r = RunCommand({"busctl", "--address=" + bus_->Address(), "get-property", kPolkitName,
                       kPolkitPath, kPolkitInterface, "BackendName", "BackendVersion",
                       "BackendFeatures"});
  EXPECT_EQ(r.status, 0) << r.errors;
  // One line for each property in the order asked for, with its signature before the value.
  EXPECT_EQ(r.output, "s \"local\"\ns \"0.8.15\"\nu 1\n");
}

}  // namespace
}  // namespace hardenix::support
