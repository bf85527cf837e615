// SPDX-License-Identifier: LGPL-2.1-or-later
// Every error text of the daemon and the bus errors a client meets, each with its sentence, and
// the exact form that --verbose shows.
#include "hardenixctl/explain.h"

#include <gtest/gtest.h>

#include "protocol/error_texts.h"
#include "tests/support/regex.h"
#include "tests/support/temp_dir.h"

namespace hardenix::ctl {
namespace {

constexpr char kDaemon[] = "com.velmor.DBus.Error.Unnamed";

bus::Error FromBus(const std::string& name, const std::string& text) {
  return bus::Error::Received(name, {bus::Variant::String(text)});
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
      {"Password too long: each of the three may hold at most 65536 bytes\n",
       "A password is too long: each may have at most 65536 bytes."},
      {"The label must not be longer than 4096 bytes",
       "The label is too long: it may have at most 4096 bytes."},
      {"The label must not contain a line break", "A label cannot contain a line break."},
      {"A rootcontext label must not contain \",\"", "A rootcontext label cannot contain a comma."},
      {"The label file cannot be rewritten: its row line 1 is keyed as device type 2",
       "The label file /etc/hardenix/label/Labels is damaged (its row 1 holds device type 2), so "
       "no label can be changed until it is repaired."},
      {"start /bin/bash: No such file or directory: ",
       "The hardening script could not be started (/bin/bash: No such file or directory)."},
      {"follow hardenix-run-7.service: Connection reset by peer: ",
       "The daemon lost sight of the hardening script (hardenix-run-7.service), which may still be "
       "running; see RECOVERY in hardenix-daemon(8)."},
      {"rename /etc/hardenix/label/Labels: No space left on device",
       "The daemon could not put the new /etc/hardenix/label/Labels in place: No space left on "
       "device."},
      // A text the client does not know is shown as it is, without its final newline.
      {"The label must not contain a tab\n", "The label must not contain a tab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Explain(FromBus(kDaemon, c.text)), c.sentence);
  }
}

// A text of `row` as the daemon sends it, with sample values: 7 for a number, "v7" for a string.
std::string SampleText(const protocol::ErrorText& row) {
  std::string format = protocol::BusFormat(row);
  for (size_t at = format.find('%'); at != std::string::npos; at = format.find('%', at)) {
    const std::string value = format[at + 1] == 'd' ? "7" : "v7";
    format.replace(at, 2, value);
    at += value.size();
  }
  return format;
}

// Every row of the daemon's own table, the one its texts are built from: a text added to the
// daemon without its sentence, or one that another row's sentence would take, fails here.
TEST(ExplainTest, EveryTextTheDaemonCanSendHasItsOwnSentence) {
  static const support::Regex kMark(R"(\{\d\})");
  for (const protocol::ErrorText& row : protocol::kErrorTexts) {
    const std::string text = SampleText(row);
    SCOPED_TRACE(text);
    EXPECT_EQ(protocol::Recognize(text), &row);
    const std::string sentence = Explain(FromBus(kDaemon, text));
    EXPECT_FALSE(kMark.Search(sentence)) << sentence;
    // A sentence that names values names the text's.
    if (kMark.Search(std::string(row.sentence))) EXPECT_NE(sentence.find('7'), std::string::npos);
    EXPECT_TRUE(sentence.ends_with('.')) << sentence;
    EXPECT_NE(sentence + "\n", text);
    EXPECT_NE(sentence, text);
  }
}

// The texts the daemon builds go back to the values it put in, in the order of the format.
TEST(ExplainTest, TextsAreFilledAndReadBackByTheirFormat) {
  EXPECT_EQ(protocol::Text(protocol::kLabelNotRead, 1, 7),
            "No label of kind 1 for device type 7 has been read; call GetLabel first");
  EXPECT_EQ(protocol::ValuesIn(protocol::kErrorTexts[protocol::kLabelNotRead],
                               protocol::Text(protocol::kLabelNotRead, -1, 22)),
            (std::vector<std::string>{"-1", "22"}));
  EXPECT_EQ(protocol::Text(protocol::kSwitchTimeout, "opening"),
            "The state of Level Protection Three is still opening, timeout\n");
  EXPECT_EQ(protocol::Text(protocol::kScriptAudit, "a %s b\n"),
            "Configuration / restore security audit failed :a %s b\n\n");
  const std::string exited =
      protocol::ScriptFailed(protocol::Text(protocol::kScriptExited, 3), "out: put");
  EXPECT_EQ(exited, "exit status 3: out: put");
  EXPECT_EQ(protocol::ValuesIn(protocol::kErrorTexts[protocol::kScriptExited], exited),
            (std::vector<std::string>{"3", "out: put"}));
}

// Every "Errors:" part of a man page's source: from the word to the next heading.
std::string ErrorLists(const std::string& page) {
  std::string lists;
  for (size_t at = page.find("Errors:"); at != std::string::npos;
       at = page.find("Errors:", at + 1)) {
    const size_t end = page.find("\n#", at);
    lists += page.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\n";
  }
  return lists;
}

// com.velmor.daemon.Hardenix(5) lists the daemon's error texts for the callers who compare
// them: every text of the table, quoted exactly with newlines written as \n, and no other, so
// that a new or changed text cannot be forgotten on the page, nor an old one stay there.
TEST(ExplainTest, TheManPageListsEveryTextAndNoOther) {
  std::string lists =
      ErrorLists(support::ReadFile(HARDENIX_SOURCE_DIR "/doc/com.velmor.daemon.Hardenix.5.scd"));
  ASSERT_FALSE(lists.empty());
  for (const protocol::ErrorText& row : protocol::kErrorTexts) {
    std::string quoted = "\"";
    for (char c : protocol::BusFormat(row))
      quoted += c == '\n' ? std::string("\\\\n") : std::string(1, c);
    quoted += '"';
    size_t at = lists.find(quoted);
    EXPECT_NE(at, std::string::npos) << "missing on the page: " << quoted;
    for (; at != std::string::npos; at = lists.find(quoted)) lists.erase(at, quoted.size());
  }
  // With the daemon's texts taken out, a quote left over is a text the daemon does not have.
  const size_t stray = lists.find('"');
  EXPECT_EQ(stray, std::string::npos)
      << "not a text of the daemon: " << lists.substr(stray == std::string::npos ? 0 : stray, 80);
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
  EXPECT_EQ(Explain(bus::Error::Failed("connecting: No such file\n")), "connecting: No such file");
}

TEST(ExplainTest, RawErrorShowsNameAndEscapedText) {
  EXPECT_EQ(RawError(FromBus(kDaemon, "a \"b\"\\\n\t")),
            "com.velmor.DBus.Error.Unnamed: \"a \\\"b\\\"\\\\\\n\\x09\"");
  EXPECT_EQ(RawError(bus::Error::Failed("plain")), "\"plain\"");
}

}  // namespace
}  // namespace hardenix::ctl
