// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenix-fake-polkitd: the fake polkit authority of the tests (support::FakeAuthority starts
// it). It is written on plain sd-bus, not on the project's bus framework: it is the peer that
// the daemon's polkit client is tested against, so it must not share that client's code.
//
//   hardenix-fake-polkitd RECORD_DIR [ANSWER]
//
// It connects to the system bus that DBUS_SYSTEM_BUS_ADDRESS names, owns
// org.freedesktop.PolicyKit1 and then prints "ready". On /org/freedesktop/PolicyKit1/Authority:
// - org.freedesktop.PolicyKit1.Authority: CheckAuthorization, answered with the current answer
//   (ANSWER at the start, "authorized" when not given); the properties BackendName,
//   BackendVersion and BackendFeatures of polkit's local backend.
// - org.freedesktop.DBus.Mock: SetAnswer(s) with authorized, not-authorized, challenge or error;
//   SetError(ss), the error name and text of the "error" answer; SetDelay(d), the seconds by
//   which later answers are held (each on a timer of its own: held calls block nothing).
// A call takes the answer, error and delay in force when it arrives.
//
// Every CheckAuthorization call, well formed or not, is recorded as RECORD_DIR/NNNNNN.req
// (written as .tmp, then renamed) in NUL-terminated fields: sender, body signature, subject
// kind, number of subject details, then key, signature and value text per detail, action id,
// number of details, then key and value per detail, flags, cancellation id. A value text is the
// string itself for s/o/g, decimal for integers and bytes, 1 or 0 for a boolean, python's repr()
// for a double and a bracketed rendering of the items for a container. The fields that a
// malformed body lacks are recorded empty (counts and flags 0); such a call is answered with
// org.freedesktop.DBus.Error.InvalidArgs.
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/sd_handles.h"

using namespace hardenix;

namespace {

using support::SdBus;
using support::SdEvent;
using support::SdEventSource;
using support::SdMessage;

constexpr const char* kName = "org.freedesktop.PolicyKit1";
constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";
constexpr const char* kCheckMember = "CheckAuthorization";
constexpr const char* kCheckSignature = "(sa{sv})sa{ss}us";
// Held answers go out within a millisecond of their time (sd-event's default slack is 250 ms).
constexpr uint64_t kTimerAccuracyUsec = 1000;
// Longer delays are cut to this (about four months), which keeps the microseconds in range.
constexpr double kMaxDelaySeconds = 1e7;

enum class Verdict { kAuthorized, kNotAuthorized, kChallenge, kError };

std::optional<Verdict> ParseVerdict(std::string_view word) {
  if (word == "authorized") return Verdict::kAuthorized;
  if (word == "not-authorized") return Verdict::kNotAuthorized;
  if (word == "challenge") return Verdict::kChallenge;
  if (word == "error") return Verdict::kError;
  return std::nullopt;
}

// What a CheckAuthorization call is answered with; fixed when the call arrives.
struct Answer {
  Verdict verdict = Verdict::kAuthorized;
  std::string errorName = "org.freedesktop.PolicyKit1.Error.Failed";
  std::string errorText = "fake authority error";
};

// Whether name can be sent as an error name: two or more dot-separated elements of
// [A-Za-z0-9_] that do not start with a digit, at most 255 bytes. The bus drops a connection
// that sends any other.
bool IsErrorName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  size_t elements = 0;
  for (size_t start = 0; start <= name.size();) {
    const size_t end = std::min(name.find('.', start), name.size());
    const std::string_view element = name.substr(start, end - start);
    const bool valid = !element.empty() && !std::isdigit(static_cast<unsigned char>(element[0])) &&
                       std::all_of(element.begin(), element.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                       });
    if (!valid) return false;
    ++elements;
    start = end + 1;
  }
  return elements >= 2;
}

// Python's repr() of a float: the shortest digits that read back as the same number, written
// positionally for decimal exponents -4 to 15 (with ".0" when whole), else as d.ddde±XX.
std::string DoubleText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, result.ptr - buffer);  // [-]d[.ddd]e±XX
  std::string text;
  if (scientific.front() == '-') {
    text = "-";
    scientific.remove_prefix(1);
  }
  const size_t e = scientific.find('e');
  std::string digits(scientific.substr(0, e));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exponent = 0;
  std::string_view exponentText = scientific.substr(e + 1);
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  if (exponent < -4 || exponent >= 16) {
    text += digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return text + suffix;
  }
  if (exponent < 0) return text + "0." + std::string(-exponent - 1, '0') + digits;
  const size_t whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) return text + digits + std::string(whole - digits.size(), '0') + ".0";
  return text + digits.substr(0, whole) + "." + digits.substr(whole);
}

bool AppendValue(sd_bus_message* m, std::string* text);

// Reads one basic value of the given type as a T and appends its text.
template <typename T, typename Text>
bool AppendRead(sd_bus_message* m, char type, std::string* text, Text textOf) {
  T value{};
  if (sd_bus_message_read_basic(m, type, &value) <= 0) return false;
  *text += textOf(value);
  return true;
}

bool AppendBasic(sd_bus_message* m, char type, std::string* text) {
  const auto decimal = [](auto value) { return std::to_string(value); };
  switch (type) {
    case SD_BUS_TYPE_BYTE:
      return AppendRead<uint8_t>(m, type, text, decimal);
    case SD_BUS_TYPE_BOOLEAN:
      return AppendRead<int>(m, type, text, [](int value) { return value ? "1" : "0"; });
    case SD_BUS_TYPE_INT16:
      return AppendRead<int16_t>(m, type, text, decimal);
    case SD_BUS_TYPE_UINT16:
      return AppendRead<uint16_t>(m, type, text, decimal);
    case SD_BUS_TYPE_INT32:
      return AppendRead<int32_t>(m, type, text, decimal);
    case SD_BUS_TYPE_UINT32:
      return AppendRead<uint32_t>(m, type, text, decimal);
    case SD_BUS_TYPE_INT64:
      return AppendRead<int64_t>(m, type, text, decimal);
    case SD_BUS_TYPE_UINT64:
      return AppendRead<uint64_t>(m, type, text, decimal);
    case SD_BUS_TYPE_DOUBLE:
      return AppendRead<double>(m, type, text, DoubleText);
    case SD_BUS_TYPE_UNIX_FD:
      return AppendRead<int>(m, type, text, [](int) { return "<unix fd>"; });
    default:  // string, object path, signature
      return AppendRead<const char*>(m, type, text, [](const char* value) { return value; });
  }
}

// Arrays as [a, b], dictionaries as {k: v}, structures as (a, b), a variant as its content.
bool AppendContainer(sd_bus_message* m, char type, const char* contents, std::string* text) {
  if (sd_bus_message_enter_container(m, type, contents) <= 0) return false;
  const bool dictionary = type == SD_BUS_TYPE_ARRAY && contents[0] == SD_BUS_TYPE_DICT_ENTRY_BEGIN;
  const char* brackets = type == SD_BUS_TYPE_STRUCT  ? "()"
                         : type == SD_BUS_TYPE_ARRAY ? (dictionary ? "{}" : "[]")
                                                     : "";
  const char* separator = type == SD_BUS_TYPE_DICT_ENTRY ? ": " : ", ";
  if (*brackets) *text += brackets[0];
  for (bool first = true; sd_bus_message_at_end(m, false) == 0; first = false) {
    if (!first) *text += separator;
    if (!AppendValue(m, text)) return false;
  }
  if (*brackets) *text += brackets[1];
  return sd_bus_message_exit_container(m) >= 0;
}

// Appends the text of the message's next complete value; false when it cannot be read.
bool AppendValue(sd_bus_message* m, std::string* text) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0) return false;
  if (contents) return AppendContainer(m, type, contents, text);
  return AppendBasic(m, type, text);
}

bool ReadString(sd_bus_message* m, std::string* out) {
  const char* s = nullptr;
  if (sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &s) <= 0) return false;
  *out = s;
  return true;
}

// One CheckAuthorization call as it is recorded.
struct Request {
  struct SubjectDetail {
    std::string key, signature, text;
  };
  std::string sender;
  std::string signature;
  std::string subjectKind;
  std::vector<SubjectDetail> subjectDetails;
  std::string actionId;
  std::vector<std::pair<std::string, std::string>> details;
  uint32_t flags = 0;
  std::string cancellationId;

  // The record file's content.
  std::string Serialize() const {
    std::string out;
    const auto field = [&out](std::string_view value) {
      out += value;
      out += '\0';
    };
    field(sender);
    field(signature);
    field(subjectKind);
    field(std::to_string(subjectDetails.size()));
    for (const SubjectDetail& d : subjectDetails) {
      field(d.key);
      field(d.signature);
      field(d.text);
    }
    field(actionId);
    field(std::to_string(details.size()));
    for (const auto& [key, value] : details) {
      field(key);
      field(value);
    }
    field(std::to_string(flags));
    field(cancellationId);
    return out;
  }
};

bool ReadSubject(sd_bus_message* m, Request* r) {
  if (sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "sa{sv}") <= 0 ||
      !ReadString(m, &r->subjectKind) ||
      sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) {
    return false;
  }
  while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
    Request::SubjectDetail detail;
    const char* contents = nullptr;
    if (!ReadString(m, &detail.key) || sd_bus_message_peek_type(m, nullptr, &contents) <= 0) {
      return false;
    }
    detail.signature = contents;
    if (!AppendValue(m, &detail.text) || sd_bus_message_exit_container(m) < 0) return false;
    r->subjectDetails.push_back(std::move(detail));
  }
  return sd_bus_message_exit_container(m) >= 0 && sd_bus_message_exit_container(m) >= 0;
}

bool ReadDetails(sd_bus_message* m, Request* r) {
  if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{ss}") <= 0) return false;
  while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "ss") > 0) {
    std::string key, value;
    if (!ReadString(m, &key) || !ReadString(m, &value) || sd_bus_message_exit_container(m) < 0) {
      return false;
    }
    r->details.emplace_back(std::move(key), std::move(value));
  }
  return sd_bus_message_exit_container(m) >= 0;
}

// Reads the call's fields in their order for as long as the body matches them.
Request ReadRequest(sd_bus_message* call) {
  Request r;
  const char* sender = sd_bus_message_get_sender(call);
  r.sender = sender ? sender : "";
  r.signature = sd_bus_message_get_signature(call, true);
  (void)(ReadSubject(call, &r) && ReadString(call, &r.actionId) && ReadDetails(call, &r) &&
         sd_bus_message_read_basic(call, SD_BUS_TYPE_UINT32, &r.flags) > 0 &&
         ReadString(call, &r.cancellationId));
  return r;
}

bool WriteFileAtomically(const std::string& path, const std::string& data) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The values of polkit's local backend.
int GetBackendProperty(sd_bus*, const char*, const char*, const char* property,
                       sd_bus_message* reply, void*, sd_bus_error*) {
  if (std::strcmp(property, "BackendFeatures") == 0) return sd_bus_message_append(reply, "u", 1u);
  const bool name = std::strcmp(property, "BackendName") == 0;
  return sd_bus_message_append(reply, "s", name ? "local" : "0.8.15");
}

class Authority {
 public:
  Authority(std::string recordDir, Verdict verdict) : recordDir_(std::move(recordDir)) {
    answer_.verdict = verdict;
  }

  // Connects, claims the name, says "ready" and serves until the bus goes away. Returns the
  // exit status.
  int Run();

 private:
  // A call whose answer is held back until its timer fires.
  struct HeldCall {
    Authority* authority;
    uint64_t id;
    SdMessage call;
    Answer answer;
    SdEventSource timer;
  };

  // Calls the member function on the Authority that sd-bus passes as userdata.
  template <int (Authority::*Handler)(sd_bus_message*, sd_bus_error*)>
  static int Dispatch(sd_bus_message* m, void* self, sd_bus_error* error) {
    return (static_cast<Authority*>(self)->*Handler)(m, error);
  }
  static int ReleaseHeld(sd_event_source*, uint64_t, void* held);

  int CheckAuthorization(sd_bus_message* call, sd_bus_error* error);
  int CheckMalformed(sd_bus_message* call, sd_bus_error* error);
  int SetAnswer(sd_bus_message* call, sd_bus_error* error);
  int SetError(sd_bus_message* call, sd_bus_error* error);
  int SetDelay(sd_bus_message* call, sd_bus_error* error);
  int Hold(sd_bus_message* call);
  static int Reply(sd_bus_message* call, const Answer& answer);

  static const sd_bus_vtable kAuthorityVtable[];
  static const sd_bus_vtable kMockVtable[];

  std::string recordDir_;
  unsigned requests_ = 0;
  Answer answer_;
  uint64_t delayUsec_ = 0;
  SdEvent event_;
  SdBus bus_;
  std::map<uint64_t, HeldCall> held_;  // declared last: its timers go before the event loop
  uint64_t nextHeldId_ = 0;
};

const sd_bus_vtable Authority::kAuthorityVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("BackendName", "s", GetBackendProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("BackendVersion", "s", GetBackendProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("BackendFeatures", "u", GetBackendProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD(kCheckMember, kCheckSignature, "(bba{ss})",
                  Dispatch<&Authority::CheckAuthorization>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable Authority::kMockVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetAnswer", "s", "", Dispatch<&Authority::SetAnswer>,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetError", "ss", "", Dispatch<&Authority::SetError>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetDelay", "d", "", Dispatch<&Authority::SetDelay>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int Authority::CheckAuthorization(sd_bus_message* call, sd_bus_error* error) {
  const Request request = ReadRequest(call);
  char name[32];
  std::snprintf(name, sizeof name, "/%06u.req", ++requests_);
  if (!WriteFileAtomically(recordDir_ + name, request.Serialize())) {
    std::fprintf(stderr, "hardenix-fake-polkitd: cannot write %s%s\n", recordDir_.c_str(), name);
    return sd_bus_error_setf(error, SD_BUS_ERROR_FAILED, "cannot record the request");
  }
  if (request.signature != kCheckSignature) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS,
                             "Invalid arguments '%s' to call %s, expecting '%s'.",
                             request.signature.c_str(), kCheckMember, kCheckSignature);
  }
  if (delayUsec_ > 0) return Hold(call);
  return Reply(call, answer_);
}

// sd-bus refuses a call whose body does not match the declared signature before any handler
// sees it; this object callback, which runs first, takes such CheckAuthorization calls so that
// they are recorded too.
int Authority::CheckMalformed(sd_bus_message* call, sd_bus_error* error) {
  if (!sd_bus_message_is_method_call(call, kAuthorityInterface, kCheckMember) ||
      sd_bus_message_has_signature(call, kCheckSignature)) {
    return 0;  // not ours: the vtables handle it
  }
  return CheckAuthorization(call, error);
}

int Authority::Hold(sd_bus_message* call) {
  const uint64_t id = nextHeldId_++;
  HeldCall& held = held_[id];  // map nodes stay put: the timer keeps a pointer to this one
  held = {this, id, SdMessage(sd_bus_message_ref(call)), answer_, nullptr};
  sd_event_source* timer = nullptr;
  const int r = sd_event_add_time_relative(event_.get(), &timer, CLOCK_MONOTONIC, delayUsec_,
                                           kTimerAccuracyUsec, &Authority::ReleaseHeld, &held);
  if (r < 0) {
    held_.erase(id);
    return r;
  }
  held.timer.reset(timer);
  return 1;
}

int Authority::ReleaseHeld(sd_event_source*, uint64_t, void* userdata) {
  auto* held = static_cast<HeldCall*>(userdata);
  Reply(held->call.get(), held->answer);   // a caller that has gone does not matter
  held->authority->held_.erase(held->id);  // sd-event lets a source go inside its own callback
  return 0;
}

int Authority::Reply(sd_bus_message* call, const Answer& answer) {
  if (answer.verdict == Verdict::kError) {
    return sd_bus_reply_method_errorf(call, answer.errorName.c_str(), "%s",
                                      answer.errorText.c_str());
  }
  return sd_bus_reply_method_return(call, "(bba{ss})", answer.verdict == Verdict::kAuthorized,
                                    answer.verdict == Verdict::kChallenge, 0);
}

int Authority::SetAnswer(sd_bus_message* call, sd_bus_error* error) {
  const char* word = nullptr;
  const int r = sd_bus_message_read(call, "s", &word);
  if (r < 0) return r;
  const std::optional<Verdict> verdict = ParseVerdict(word);
  if (!verdict)
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "unknown answer %s", word);
  answer_.verdict = *verdict;
  return sd_bus_reply_method_return(call, "");
}

int Authority::SetError(sd_bus_message* call, sd_bus_error* error) {
  const char* name = nullptr;
  const char* text = nullptr;
  const int r = sd_bus_message_read(call, "ss", &name, &text);
  if (r < 0) return r;
  if (!IsErrorName(name)) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "not an error name: %s", name);
  }
  answer_.errorName = name;
  answer_.errorText = text;
  return sd_bus_reply_method_return(call, "");
}

int Authority::SetDelay(sd_bus_message* call, sd_bus_error*) {
  double seconds = 0;
  const int r = sd_bus_message_read(call, "d", &seconds);
  if (r < 0) return r;
  // Not-a-number and negative delays mean none.
  delayUsec_ = seconds > 0 ? static_cast<uint64_t>(std::min(seconds, kMaxDelaySeconds) * 1e6) : 0;
  return sd_bus_reply_method_return(call, "");
}

int Fail(const char* step, int error) {
  std::fprintf(stderr, "hardenix-fake-polkitd: %s: %s\n", step, std::strerror(-error));
  return 1;
}

int Authority::Run() {
  sd_event* event = nullptr;
  int r = sd_event_new(&event);
  if (r < 0) return Fail("sd_event_new", r);
  event_.reset(event);
  sd_bus* bus = nullptr;
  r = sd_bus_open_system(&bus);  // DBUS_SYSTEM_BUS_ADDRESS
  if (r < 0) return Fail("connecting to the system bus", r);
  bus_.reset(bus);
  if ((r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL)) < 0) {
    return Fail("sd_bus_attach_event", r);
  }
  if ((r = sd_bus_set_exit_on_disconnect(bus, true)) < 0) {
    return Fail("sd_bus_set_exit_on_disconnect", r);
  }
  // The slots float: they live as long as the connection.
  if ((r = sd_bus_add_object(bus, nullptr, kPath, Dispatch<&Authority::CheckMalformed>, this)) <
          0 ||
      (r = sd_bus_add_object_vtable(bus, nullptr, kPath, kAuthorityInterface, kAuthorityVtable,
                                    this)) < 0 ||
      (r = sd_bus_add_object_vtable(bus, nullptr, kPath, kMockInterface, kMockVtable, this)) < 0) {
    return Fail("exporting the authority", r);
  }
  if ((r = sd_bus_request_name(bus, kName, 0)) < 0) return Fail(kName, r);
  std::puts("ready");
  std::fflush(stdout);
  r = sd_event_loop(event);
  return r < 0 ? Fail("sd_event_loop", r) : r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Verdict> verdict =
      argc == 3 ? ParseVerdict(argv[2]) : std::optional(Verdict::kAuthorized);
  if ((argc != 2 && argc != 3) || !verdict) {
    std::fprintf(stderr,
                 "usage: hardenix-fake-polkitd RECORD_DIR "
                 "[authorized|not-authorized|challenge|error]\n");
    return 2;
  }
  Authority authority(argv[1], *verdict);
  return authority.Run();
}
