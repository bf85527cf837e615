// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening interface as a bus client sees it: introspection (and the introspection file
// installed for it), the method that is not served, and Status for every content of the state
// file.
#include <algorithm>

#include "tests/e2e/daemon_fixture.h"
#include "tests/support/regex.h"
#include "tests/support/temp_dir.h"

namespace hardenix::e2e {
namespace {

// The introspection document as a flat list of its elements, e.g. "method Enable",
// "arg enable b in", "signal Receipt", "arg result b", "interface org.freedesktop.DBus.Peer".
std::vector<std::string> Elements(const std::string& xml) {
  // Closing tags do not match, because "<" must be followed directly by an element name. Elements
  // outside the five, such as node, are dropped, and nesting is lost: an arg belongs to the method
  // or signal last seen before it.
  static const support::Regex tag(R"(<(interface|method|signal|property|arg)\b([^>]*)>)");
  // The raw string needs its own delimiter, since the pattern itself contains )" and would end a
  // plain R"( literal there. Values in single quotes are not matched.
  static const support::Regex attr(R"re((\w+)="([^"]*)")re");
  std::vector<std::string> out;
  for (const support::Regex::Match& t : tag.FindAll(xml)) {
    std::map<std::string, std::string> attrs;
    for (const support::Regex::Match& a : attr.FindAll(t.groups[2])) {
      attrs[a.groups[1]] = a.groups[2];
    }
    std::string element = t.groups[1];
    // The fixed key order makes the result independent of the attribute order in the document:
    // type="b" name="enable" direction="in" still gives "arg enable b in". An absent attribute
    // adds nothing, so a signal's argument without a direction ends after its type, as in "arg
    // result b".
    for (const char* key : {"name", "type", "direction", "access"}) {
      if (attrs.count(key)) element += " " + attrs[key];
    }
    out.push_back(element);
  }
  return out;
}

// The elements of the interface `name` only: from its "interface" element to the next one.
std::vector<std::string> InterfaceElements(const std::string& xml, const std::string& name) {
  // Comments go first, because a tag quoted inside one would otherwise count as an element. The
  // lazy *? stops at the nearest end mark; a greedy match would also remove the elements between
  // two comments.
  static const support::Regex comment(R"(<!--[\s\S]*?-->)");
  const std::vector<std::string> all = Elements(comment.ReplaceAll(xml, ""));
  auto first = std::find(all.begin(), all.end(), "interface " + name);
  if (first == all.end()) return {};
  // The search starts one past `first`, which itself begins with "interface " and would end the
  // range at once. For the document's last interface, `last` is the end of the list.
  auto last = std::find_if(first + 1, all.end(),
                           [](const std::string& e) { return e.starts_with("interface "); });
  return {first, last};
}

class InterfaceTest : public DaemonTest {
 protected:
  // Needs a running daemon, so tests call StartDaemon first. A failed call is recorded without
  // stopping the test, as ASSERT cannot be used in a function that returns a value; the caller
  // then gets an empty string.
  std::string Introspect() {
    auto reply = client_->Call(
        {kBusName, kObjectPath, "org.freedesktop.DBus.Introspectable", "Introspect", {}});
    std::string xml;
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    if (reply.ok()) {
      EXPECT_TRUE(bus::FromVariant(reply->body.at(0), xml));
    }
    return xml;
  }
};

// The file installed in the bus's interfaces folder describes the interface exactly as the
// daemon does: the same methods, arguments, directions and signal, in the same order.
TEST_F(InterfaceTest, InstalledIntrospectionFileMatchesTheDaemonsAnswer) {
  StartDaemon();
  const std::string answered = Introspect();
  const std::string installed = support::ReadFile(
      HARDENIX_SOURCE_DIR "/data/dbus-1/interfaces/com.velmor.daemon.Hardenix.xml");
  const std::vector<std::string> want = InterfaceElements(answered, kInterfaceName);
  // InterfaceElements gives an empty list for an interface it cannot find, and two empty lists
  // would compare equal below. The full interface has 22 elements, so this bound rules that out.
  ASSERT_GT(want.size(), 20u) << answered;
  EXPECT_EQ(InterfaceElements(installed, kInterfaceName), want) << installed;
}

TEST_F(InterfaceTest, IntrospectionListsTheFiveMethodsReceiptAndTheStandardInterfaces) {
  StartDaemon();
  const std::string xml = Introspect();
  const std::vector<std::string> elements = Elements(xml);

  const std::vector<std::string> hardening = {
      "interface com.velmor.daemon.Hardenix",
      "method Enable",
      "arg enable b in",
      "arg deleteadm b in",
      "arg sysadmpasswd s in",
      "arg secuadmpasswd s in",
      "arg audadmpasswd s in",
      "method GetLabel",
      "arg labeltype i in",
      "arg labels s out",
      "method GetSEUserByName",
      "arg linuxuser s in",
      "arg seuser s out",
      "arg level s out",
      "method SetLabel",
      "arg labeltype i in",
      "arg devicetype i in",
      "arg label s in",
      "method Status",
      "arg status s out",
      "signal Receipt",
      "arg result b",
  };
  // Guards the iterator arithmetic below: begin() + 22 must not pass the end of a shorter list.
  ASSERT_GE(elements.size(), hardening.size()) << xml;
  EXPECT_EQ(std::vector<std::string>(elements.begin(), elements.begin() + hardening.size()),
            hardening)
      << xml;
  // No property of ours: the next element opens the next interface.
  ASSERT_GT(elements.size(), hardening.size());
  // rfind with position 0 can match at the start of the string and nowhere else, so this is a
  // prefix test.
  EXPECT_EQ(elements[hardening.size()].rfind("interface ", 0), 0u) << xml;
  // Then only the standard interfaces follow.
  std::vector<std::string> others;
  // Methods, signals and arguments of the standard interfaces are skipped; their names and order
  // are what is compared.
  for (size_t i = hardening.size(); i < elements.size(); ++i) {
    if (elements[i].rfind("interface ", 0) == 0) others.push_back(elements[i]);
  }
  EXPECT_EQ(others, (std::vector<std::string>{"interface org.freedesktop.DBus.Introspectable",
                                              "interface org.freedesktop.DBus.Properties",
                                              "interface org.freedesktop.DBus.Peer"}))
      << xml;
}

TEST_F(InterfaceTest, GetInterfaceNameIsNotServedAndNoPropertiesExist) {
  StartDaemon();
  Answer a = Call("GetInterfaceName");
  EXPECT_EQ(a.errorName, "org.freedesktop.DBus.Error.UnknownMethod") << a.errorText;

  bus::MethodCall getAll{kBusName,
                         kObjectPath,
                         "org.freedesktop.DBus.Properties",
                         "GetAll",
                         {bus::ToVariant(std::string(kInterfaceName))}};
  // An interface without properties still answers GetAll with success and an empty map, unlike the
  // interfaces in the next test, which get InterfaceNotFound.
  auto reply = client_->Call(getAll);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  std::map<std::string, bus::Variant> props;
  ASSERT_TRUE(bus::FromVariant(reply->body.at(0), props));
  EXPECT_TRUE(props.empty());
}

TEST_F(InterfaceTest, PropertiesCallsOnTheHardeningObjectGiveTheStandardErrors) {
  StartDaemon();
  const std::string props = "org.freedesktop.DBus.Properties";
  const std::string interfaceNotFound = props + ".Error.InterfaceNotFound";
  const std::string propertyNotFound = props + ".Error.PropertyNotFound";
  auto text = [](const std::string& s) { return bus::ToVariant(s); };
  struct Case {
    std::string member;
    std::vector<bus::Variant> args;
    std::string wantError;
  };
  // A known interface with an unknown property gives PropertyNotFound. GetAll gives
  // InterfaceNotFound for an empty name and also for the standard interfaces, although
  // introspection lists them on this same object. Set has the signature ssv, hence MakeVariant for
  // its third argument.
  const Case cases[] = {
      {"Get", {text(kInterfaceName), text("Missing")}, propertyNotFound},
      {"Set",
       {text(kInterfaceName), text("Missing"), bus::MakeVariant(std::string("x"))},
       propertyNotFound},
      {"GetAll", {text("")}, interfaceNotFound},
      {"GetAll", {text("org.freedesktop.DBus.Introspectable")}, interfaceNotFound},
      {"GetAll", {text(props)}, interfaceNotFound},
      {"GetAll", {text("org.freedesktop.DBus.Peer")}, interfaceNotFound},
  };
  for (const Case& c : cases) {
    // Four cases share the member GetAll, so the first argument is needed to tell them apart in a
    // failure.
    SCOPED_TRACE(c.member + " " + c.args[0].DebugString());
    auto reply = client_->Call({kBusName, kObjectPath, props, c.member, c.args});
    ASSERT_FALSE(reply.ok());
    ASSERT_TRUE(reply.error().received()) << reply.error().text();
    EXPECT_EQ(reply.error().name(), c.wantError);
    EXPECT_TRUE(reply.error().body().empty());  // no message text
  }
}

TEST_F(InterfaceTest, StatusGivesTheStateWordOrTheError) {
  // One daemon serves every case while the file changes under it. It starts with "close" and the
  // first case expects "open", so a word remembered from start-up would fail at once.
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  struct Case {
    // Keeps a missing file (nullopt) distinct from an empty one (""); both are tested.
    std::optional<std::string> content;  // nullopt: no state file
    std::string want;                    // the word, or "" for the error
  };
  // The match is exact: a trailing newline, a leading space or a capital letter gives the error,
  // with no trimming. The missing file must stay last, because the final check of the test expects
  // no state file.
  const Case cases[] = {
      {"open", "open"},
      {"close", "close"},
      {"opening", "opening"},
      {"closing", "closing"},
      {"open\n", ""},
      {"Open", ""},
      {"", ""},
      {" close", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("<missing>"));
    if (c.content) {
      WriteState(*c.content);
    } else {
      RemoveInside(kStateFile);
    }
    Answer a = Call("Status");
    if (c.want.empty()) {
      EXPECT_EQ(a.errorName, kUnnamed);
      EXPECT_EQ(a.errorText, "Failed to get enhances status\n");
    } else {
      ASSERT_TRUE(a.ok()) << a.errorName << ": " << a.errorText;
      ASSERT_EQ(a.out.size(), 1u);
      EXPECT_EQ(a.Str(0), c.want);
    }
  }
  // Status neither logs nor changes anything.
  EXPECT_EQ(LogMessagesSince(0), std::vector<std::string>{"hardenix-daemon start"});
  // The last case removed the file, so finding it here would mean that Status had created it
  // again.
  EXPECT_FALSE(box_.Exists(kStateFile));
}

}  // namespace
}  // namespace hardenix::e2e
