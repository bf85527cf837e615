// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support: a fake polkit authority ("org.freedesktop.PolicyKit1") on a private bus. It
// runs the program hardenix-fake-polkitd (tests/support/fake_polkitd.cpp, plain sd-bus), which
// answers CheckAuthorization as the test says and records every request exactly; the test
// configures it over the bus, through a connection of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/sd_handles.h"
#include "tests/support/temp_dir.h"

namespace hardenix::support {

class PrivateBus;

// One CheckAuthorization request as the authority received it.
struct AuthorityRequest {
  struct Value {
    std::string signature;  // D-Bus signature of the variant's content, e.g. "s"
    // The value: strings as they are, numbers in decimal, booleans 1 or 0, doubles as
    // python's repr(), containers as [a, b], {k: v} or (a, b).
    std::string text;
    bool operator==(const Value&) const = default;
  };
  std::string sender;  // unique bus name of the connection that asked
  // The body signature, "(sa{sv})sa{ss}us" when well formed. The fields that a malformed
  // body lacks are empty (flags 0); the fake answers such a call with InvalidArgs.
  std::string signature;
  std::string subjectKind;
  std::map<std::string, Value> subjectDetails;
  std::string actionId;
  std::map<std::string, std::string> details;
  uint32_t flags = 0;
  std::string cancellationId;
};

class FakeAuthority {
 public:
  enum class Answer {
    kAuthorized,     // (true, false, {})
    kNotAuthorized,  // (false, false, {})
    kChallenge,      // (false, true, {})
    kError,          // an error reply, see SetError
  };

  // Starts the fake on the bus and waits until it owns org.freedesktop.PolicyKit1.
  static std::unique_ptr<FakeAuthority> Start(const PrivateBus& bus,
                                              Answer answer = Answer::kAuthorized);
  ~FakeAuthority() = default;

  // Each takes effect for requests that arrive after it returns.
  void SetAnswer(Answer answer);
  // The error reply for kError (default org.freedesktop.PolicyKit1.Error.Failed).
  void SetError(const std::string& name, const std::string& message);
  // Answers later requests after the delay, without blocking other calls.
  void SetDelay(std::chrono::milliseconds delay);

  std::vector<AuthorityRequest> Requests() const;
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // The fake's process, e.g. to kill the authority in the middle of a test.
  Process& process() { return *process_; }

 private:
  FakeAuthority() = default;
  // Calls a method of the fake's mock interface; a failure aborts the test binary.
  template <typename... Args>
  void CallMock(const char* method, const char* signature, Args... args);

  TempDir records_{"hardenix-authority-"};
  std::unique_ptr<Process> process_;
  std::mutex controlMu_;  // the connection serves one call at a time
  SdBus control_;
};

}  // namespace hardenix::support
