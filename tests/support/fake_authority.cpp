// SPDX-License-Identifier: LGPL-2.1-or-later
// Starts the fake polkit authority (python-dbusmock with our template) and reads its records.
#include "tests/support/fake_authority.h"

#include "tests/support/command.h"
#include "tests/support/private_bus.h"

namespace support {
namespace {

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, with the dbus module
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";
constexpr const char* kName = "org.freedesktop.PolicyKit1";
constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";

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
    if (next_ >= fields_.size()) Die("truncated authority record");
    return fields_[next_++];
  }
  size_t Count() { return std::stoul(Next()); }

 private:
  std::vector<std::string> fields_;
  size_t next_ = 0;
};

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
  std::unique_ptr<FakeAuthority> fake(new FakeAuthority(bus));
  const std::string parameters = std::string("{\"record_dir\": \"") + fake->records_.Path() +
                                 "\", \"answer\": \"" + AnswerWord(answer) + "\"}";
  fake->process_ =
      Process::StartOrDie({{kPython, "-m", "dbusmock", "--system", "-t",
                            HARDENIX_SUPPORT_DIR "/fake_polkitd.py", "-p", parameters},
                           {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.Address(), "PATH=/usr/bin:/bin"},
                           {}});
  if (!bus.WaitForName(kName, std::chrono::seconds(60))) {
    Die("the fake authority did not claim its name: " + fake->process_->Stderr());
  }
  return fake;
}

void FakeAuthority::CallMock(const std::string& method, const std::string& signature,
                             const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "busctl", "--address=" + bus_.Address(), "call", kName, kPath, kMockInterface, method,
      signature};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv);
  if (r.status != 0) Die("fake authority " + method + " failed: " + r.errors);
}

void FakeAuthority::SetAnswer(Answer answer) {
  CallMock("SetAnswer", "s", {AnswerWord(answer)});
}

void FakeAuthority::SetError(const std::string& name, const std::string& message) {
  CallMock("SetError", "ss", {name, message});
}

void FakeAuthority::SetDelay(std::chrono::milliseconds delay) {
  CallMock("SetDelay", "d", {std::to_string(delay.count() / 1000.0)});
}

std::vector<AuthorityRequest> FakeAuthority::Requests() const {
  std::vector<AuthorityRequest> requests;
  for (const auto& file : SortedFiles(records_.Path(), ".req")) {
    requests.push_back(ParseRequest(file));
  }
  return requests;
}

bool FakeAuthority::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  return PollUntil(timeout, [&] { return Requests().size() >= count; });
}

}  // namespace support
