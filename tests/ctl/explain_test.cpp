// SPDX-License-Identifier: LGPL-2.1-or-later
// Every error text of the daemon and the bus errors a client meets, each with its sentence, and
// the exact form that --verbose shows.
#include "cmd/hardenixctl/explain.h"

#include <gtest/gtest.h>

#include "pkg/tools/wire_errors.h"

namespace ctl {
namespace {

constexpr char kDaemon[] = "com.velmor.DBus.Error.Unnamed";

bus::Err FromBus(const std::string& name, const std::string& text) {
  return bus::Err::FromBus(bus::Error::WithMessage(name, text));
}

TEST(ExplainTest, EveryDaemonTextBecomesASentence) {
  struct Case {
    std::string text;
    std::string sentence;
  };
  const std::string script = "The hardening script could not configure or restore ";
  const Case cases[] = {
      {"polkit authorization failed\n",
       "You are not allowed to switch the hardening, or the authentication was cancelled."},
      {"Failed to get enhances status\n",
       "The state file /etc/hardenix/state/Enable is missing, or it does not hold exactly one of "
       "open, close, opening and closing."},
      {"The state of Level Protection Three is still closing, timeout\n",
       "Another switch is still in progress (the state is closing). If none is, see RECOVERY in "
       "hardenix-daemon(8)."},
      {"Abnormal running status :1", "The hardening script reported an abnormal running state."},
      {"Configuration / restore authentication failed :-100\n\n", script + "authentication."},
      {"Configuration / restore of autonomous access control failed :-200\n",
       script + "discretionary access control."},
      {"Failed to configure / restore tags and enforce access control :-300\n",
       script + "labels and mandatory access control."},
      {"Configuration / restore security audit failed :-400\n", script + "the security audit."},
      {"Failed to configure / restore data integrity :-500\n", script + "data integrity."},
      {"Failed to configure / restore data confidentiality :-600\n",
       script + "data confidentiality."},
      {"Failed to configure / restore network security :-700\n", script + "network security."},
      {"Configuration / restore run security failed :-800\n", script + "run-time security."},
      {"Failed to configure / restore resource utilization :-900\n", script + "resource limits."},
      {"Failed to configure / restore user login access control :-1000\n",
       script + "login access control."},
      {"Failed to configure / restore trusted metrics :-1100\n", script + "trusted measurement."},
      {"error output: -1001\n", "The hardening script did not answer with a result code."},
      {"exit status 2: oops: more\n", "The hardening script failed with exit status 2."},
      {"signal: killed: \n", "The hardening script was ended by a signal (killed)."},
      {"Failed to modify the third-level reinforcement state\n",
       "The hardening was switched, but its new state could not be written to "
       "/etc/hardenix/state/Enable."},
      {"Unprivileged user , not authorized to call this method \n",
       "Only root may change the labels."},
      {"This device match type does not exist\xEF\xBC\x9A"
       "0",
       "There is no device type 0: the device types are 1 and 2."},
      {"No such mount match type exists\xEF\xBC\x9A"
       "-3",
       "There is no label kind -3: kind 1 is rootcontext, kind 2 is defcontext."},
      {"The label file holds no labels for device type 2",
       "The label file /etc/hardenix/label/Labels is missing or has no device type 2."},
      {"No label of kind 2 for device type 9 has been read; call GetLabel first",
       "The label file /etc/hardenix/label/Labels has no label of kind 2 for device type 9."},
      {"Failed to getseuserbyname", "SELinux knows no user for this account."},
      // A text the client does not know is shown as it is, without its final newline.
      {"The label must not contain a line break\n", "The label must not contain a line break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Explain(FromBus(kDaemon, c.text)), c.sentence);
  }
}

// The daemon's own definitions of its texts (not copies): a text changed on one side only, or a
// new script result code, shows up here as a text without its sentence.
TEST(ExplainTest, TheDaemonsWireTextsAllHaveTheirSentence) {
  namespace wire = tools::wire;
  std::vector<std::string> texts = {
      wire::kStatusFailed,
      wire::kMarkFailed,
      wire::kPolkitFailed,
      wire::SwitchTimeout("opening"),
      wire::kNotRoot,
      wire::kSEUserLookupFailed,
      wire::NoSuchDeviceMatchType(7),
      wire::NoSuchMountMatchType(7),
      wire::NoLabelsForDeviceType(7),
      wire::LabelNotRead(1, 7),
      wire::kUnknownScriptResult.data(),
      wire::ScriptFailed("exit status 3", "output"),
  };
  for (const wire::ScriptResultText& result : wire::kScriptResults) {
    if (!result.format.empty()) texts.emplace_back(result.format);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string sentence = Explain(FromBus(kDaemon, text));
    EXPECT_NE(sentence + "\n", text);
    EXPECT_NE(sentence, text);
  }
}

TEST(ExplainTest, BusErrorsByNameAndDaemonTextsOnlyFromTheDaemon) {
  struct Case {
    std::string name, text, sentence;
  };
  const Case cases[] = {
      {"org.freedesktop.DBus.Error.ServiceUnknown", "The name is not activatable",
       "The hardening daemon is not installed or cannot be started on this system."},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", "x", "The hardening daemon is not running."},
      {"org.freedesktop.DBus.Error.Spawn.ChildExited", "x",
       "The hardening daemon could not be started."},
      {"org.freedesktop.DBus.Error.AccessDenied", "x",
       "The system bus did not let this call through."},
      {"org.freedesktop.DBus.Error.NoReply", "x", "The hardening daemon did not answer."},
      {"org.freedesktop.DBus.Error.UnknownMethod", "x",
       "The program that owns com.velmor.daemon.Hardenix does not offer this call."},
      // Another error that happens to read like a daemon text is not taken for one.
      {"org.example.Error", "polkit authorization failed\n", "polkit authorization failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Explain(FromBus(c.name, c.text)), c.sentence);
  }
  EXPECT_EQ(Explain(bus::Err::Msg("connecting: No such file\n")), "connecting: No such file");
}

TEST(ExplainTest, RawErrorShowsNameAndEscapedText) {
  EXPECT_EQ(RawError(FromBus(kDaemon, "a \"b\"\\\n\t")),
            "com.velmor.DBus.Error.Unnamed: \"a \\\"b\\\"\\\\\\n\\x09\"");
  EXPECT_EQ(RawError(bus::Err::Msg("plain")), "\"plain\"");
}

}  // namespace
}  // namespace ctl
