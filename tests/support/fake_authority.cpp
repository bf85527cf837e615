// SPDX-License-Identifier: LGPL-2.1-or-later
// Starts the fake polkit authority (hardenix-fake-polkitd), configures it over the bus and reads
// its records.
#include "tests/support/fake_authority.h"

#include <cstring>

#include "tests/support/private_bus.h"
#include "tests/support/sd_handles.h"

namespace hardenix::support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";
constexpr const char* kName = "org.freedesktop.PolicyKit1";
constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";

// The same words serve as the child's start argument and as the argument of SetAnswer.
const char* AnswerWord(FakeAuthority::Answer answer) {
  switch (answer) {
    case FakeAuthority::Answer::kAuthorized:
      return "authorized";
    case FakeAuthority::Answer::kNotAuthorized:
      return "not-authorized";
    case FakeAuthority::Answer::kChallenge:
      return "challenge";
    case FakeAuthority::Answer::kError:
      return "error";
  }
  return "";
}

// Reads the NUL-terminated fields of one record in order.
class FieldReader {
 public:
  explicit FieldReader(const std::string& data) : fields_(NulFields(data)) {}
  std::string Next() {
    // A record with fewer fields than its counts promise ends here instead of reading past the
    // vector.
    if (next_ >= fields_.size()) Die("truncated authority record");
    return fields_[next_++];
  }
  size_t Count() { return std::stoul(Next()); }

 private:
  std::vector<std::string> fields_;
  size_t next_ = 0;
};

// Fields are positional, so the reads must keep this order. Each count precedes its group: a
// subject count of 2 takes the next six fields (key, signature, value, twice), while a details
// count of 2 takes four.
AuthorityRequest ParseRequest(const std::string& path) {
  FieldReader in(ReadFile(path));
  AuthorityRequest r;
  r.sender = in.Next();
  r.signature = in.Next();
  r.subjectKind = in.Next();
  for (size_t n = in.Count(); n > 0; --n) {
    std::string key = in.Next();
    std::string signature = in.Next();
    r.subjectDetails[key] = {signature, in.Next()};
  }
  r.actionId = in.Next();
  for (size_t n = in.Count(); n > 0; --n) {
    std::string key = in.Next();
    r.details[key] = in.Next();
  }
  r.flags = static_cast<uint32_t>(std::stoul(in.Next()));
  r.cancellationId = in.Next();
  return r;
}

}  // namespace

std::unique_ptr<FakeAuthority> FakeAuthority::Start(const PrivateBus& bus, Answer answer) {
  std::unique_ptr<FakeAuthority> fake(new FakeAuthority());
  // Points the child's system bus at the private one, so it claims the polkit name there and not
  // on the host.
  std::vector<std::string> env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.Address()};
  for (auto& entry : TsanOptions()) env.push_back(std::move(entry));
  fake->process_ = Process::StartOrDie(
      {{HARDENIX_FAKE_POLKITD, fake->records_.Path(), AnswerWord(answer)}, std::move(env), {}});
  // It prints "ready" once it owns the name; stop waiting at once when it ends instead.
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  // Waits in 50 ms slices so that a child that dies early is noticed long before the 60 s
  // deadline.
  while (!fake->process_->WaitForLine("ready", milliseconds(50))) {
    if (!fake->process_->Running() || std::chrono::steady_clock::now() > deadline) {
      Die("the fake authority did not claim its name: " + fake->process_->Stderr());
    }
  }
  if (const int r = SdConnect(bus.Address(), &fake->control_); r < 0) {
    Die("cannot connect to the private bus " + bus.Address() + ": " + std::strerror(-r));
  }
  return fake;
}

// The arguments pass through C varargs, which convert nothing to fit the signature: "s" needs a
// const char* and "d" a double, hence the c_str() and count() in the setters.
template <typename... Args>
void FakeAuthority::CallMock(const char* method, const char* signature, Args... args) {
  // An sd-bus connection must not be used by several threads at once, so calls take turns.
  std::lock_guard lock(controlMu_);
  SdError error;
  const int r = sd_bus_call_method(control_.get(), kName, kPath, kMockInterface, method,
                                   error.get(), nullptr, signature, args...);
  if (r < 0) {
    Die(std::string("fake authority ") + method +
        " failed: " + (error.get()->message ? error.get()->message : std::strerror(-r)));
  }
}

void FakeAuthority::SetAnswer(Answer answer) {
  CallMock("SetAnswer", "s", AnswerWord(answer));
}

void FakeAuthority::SetError(const std::string& name, const std::string& message) {
  CallMock("SetError", "ss", name.c_str(), message.c_str());
}

void FakeAuthority::SetDelay(std::chrono::milliseconds delay) {
  // Converts to fractional seconds: 250 ms is sent as 0.25.
  CallMock("SetDelay", "d", std::chrono::duration<double>(delay).count());
}

std::vector<AuthorityRequest> FakeAuthority::Requests() const {
  std::vector<AuthorityRequest> requests;
  for (const auto& file : SortedFiles(records_.Path(), ".req")) {
    requests.push_back(ParseRequest(file));
  }
  return requests;
}

// Extra requests also satisfy the wait, so a test that needs an exact number must check Requests()
// itself.
bool FakeAuthority::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  return PollUntil(timeout, [&] { return Requests().size() >= count; });
}

}  // namespace hardenix::support
