// SPDX-License-Identifier: LGPL-2.1-or-later
// Properties on a real private bus: the tables built from the test object's declarations, the
// Get/GetAll/Set answers, callbacks, conversions and value locks.
#include "dbusutil/properties.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <thread>

#include "dbusutil/introspectable.h"
#include "dbusutil/service_state.h"
#include "tests/dbusutil/prop_test_fixture.h"

namespace hardenix::dbusutil::testing {
namespace {

// Exercises the property support of an exported object from two sides: a bus client that calls
// Get, GetAll and Set, and the program that owns the object and touches its fields and value
// objects directly. A typical test makes a call, checks the reply, reads the stored value under
// the lock declared for it, and then compares the change signals collected by Announced().
// Announced() hands over what arrived since its last use, so the order of calls and checks within
// a test matters. Further types declare locks in a base class or go through accessors, and
// compile-time checks cover declarations that must be refused.
const bus::Error kInterfaceNotFound =
    bus::Error::Received("org.freedesktop.DBus.Properties.Error.InterfaceNotFound", {});
const bus::Error kPropertyNotFound =
    bus::Error::Received("org.freedesktop.DBus.Properties.Error.PropertyNotFound", {});
const bus::Error kInvalidArg =
    bus::Error::Received("org.freedesktop.DBus.Properties.Error.InvalidArg", {});
const bus::Error kDenied = bus::Error::Named("com.velmor.test.Error.Denied", "no");

// Uses EXPECT because ASSERT needs a function returning void. A failed reply, or one with other
// than one body value, gives an empty variant, so the test goes on and the caller's comparison
// reports the mismatch. The inner() call removes the variant wrapper that a Get answer carries
// around the value.
bus::Variant ValueOf(const bus::Result<bus::Message>& reply) {
  EXPECT_TRUE(reply.ok()) << ErrorOf(reply).error().name();
  if (!reply.ok() || reply->body.size() != 1) return {};
  return reply->body[0].inner();
}

// The prefix is written by hand because the output of %p is up to the platform. Here null becomes
// "0x0", the form the dump is expected to print for a property without a lock. The buffer is
// ample: a 64-bit address needs 2 + 16 characters and the terminator.
std::string Hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

TEST_F(PropsTest, StaticTableHoldsOnlyTheProperties) {
  const InterfaceDescription* s = StateOf(*service_).DescriptionOf(object_);
  ASSERT_NE(s, nullptr);
  std::set<std::string> names;
  for (const auto& [name, decl] : s->props) names.insert(name);
  // The write-only Secret belongs to this table although GetAll leaves it out, so the set here has
  // ten names and the one in the GetAll test has nine.
  EXPECT_EQ(names, (std::set<std::string>{"Count", "Hits", "Level", "Name", "Plays", "Quiet", "Rec",
                                          "Secret", "Tags", "Volume"}));
  const auto& rec = s->props.at("Rec");
  EXPECT_EQ(rec.signature, "(si)");
  EXPECT_TRUE(rec.hasStruct);
  // Compares addresses, not contents, so ValueTypeOf<Pair>() has to return the same object each
  // time it is called for one type.
  EXPECT_EQ(rec.valueType, &ValueTypeOf<Pair>());
  EXPECT_FALSE(s->props.at("Tags").hasStruct);
  EXPECT_EQ(s->props.at("Tags").access, Access::kRead);
  EXPECT_EQ(s->props.at("Secret").access, Access::kWrite);
  // Hits is reached through a pointer, yet its signature is that of the number inside the value
  // object. The pointer shows up in the holding kind alone.
  EXPECT_EQ(s->props.at("Hits").holding, PropertyHolding::Pointer);
  EXPECT_EQ(s->props.at("Hits").signature, "i");
  EXPECT_EQ(s->props.at("Plays").holding, PropertyHolding::Embedded);
  EXPECT_EQ(s->props.at("Plays").emit, Emit::kInvalidates);
  EXPECT_EQ(s->props.at("Count").holding, PropertyHolding::Value);
}

TEST_F(PropsTest, DumpPropertiesShowsEachLock) {
  auto dump = service_->DumpProperties(object_);
  ASSERT_TRUE(dump.ok()) << dump.error().text();
  // Builds one entry of the dump. The whole dump is compared as a single string, so the order by
  // name, the line order within an entry and the blank line after it are all part of the
  // expectation. A new property in the test object needs its block at the alphabetical place.
  auto block = [](const std::string& name, const void* mu, const std::string& sig,
                  const std::string& access, const std::string& emit) {
    return "property name: " + name + "\nvalueMu: " + Hex(mu) + "\nsignature: " + sig +
           "\naccess: " + access + "\nemit: " + emit + "\n\n";
  };
  const void* props = &object_.PropsMu;
  std::string want = block("Count", props, "i", "readwrite", "true") +
                     block("Hits", nullptr, "i", "readwrite", "true") +
                     block("Level", props, "i", "readwrite", "invalidates") +
                     block("Name", props, "s", "readwrite", "true") +
                     block("Plays", nullptr, "i", "readwrite", "invalidates") +
                     block("Quiet", props, "i", "readwrite", "false") +
                     block("Rec", props, "(si)", "readwrite", "true") +
                     block("Secret", props, "u", "write", "true") +
                     block("Tags", props, "as", "read", "true") +
                     block("Volume", &object_.VolumeMu, "i", "readwrite", "true");
  EXPECT_EQ(*dump, want);
  // If both locks had the same address, the dump could not tell whether Volume was tied to its own
  // lock or to the shared one.
  EXPECT_NE(Hex(props), Hex(&object_.VolumeMu));
  EXPECT_EQ(Hex(nullptr), "0x0");

  // Same type as object_, but never given to the service. The refusal therefore depends on the
  // object itself and not on whether its type has been described before.
  TestObject other;
  auto notExported = service_->DumpProperties(other);
  ASSERT_FALSE(notExported.ok());
  EXPECT_EQ(notExported.error().text(), "not exported");
}

TEST_F(PropsTest, ErrorAnswers) {
  struct Case {
    const char* what;
    bus::Result<bus::Message> reply;
    bus::Error want;
  };
  // All calls are made while this array is initialised, in the order written, and the loop
  // afterwards only compares. The checks after the loop therefore cover every refused Set at once:
  // Count is still 0 and no signal was sent.
  const Case cases[] = {
      {"Get, empty interface", Get("", "Count"), kInterfaceNotFound},
      {"Get, Properties interface", Get(kInterfaceProperties, "Count"), kInterfaceNotFound},
      {"GetAll, empty interface", GetAll(""), kInterfaceNotFound},
      {"GetAll, Properties", GetAll(kInterfaceProperties), kInterfaceNotFound},
      {"GetAll, Introspectable", GetAll(kInterfaceIntrospectable), kInterfaceNotFound},
      {"GetAll, Peer", GetAll(kInterfacePeer), kInterfaceNotFound},
      {"Set, unknown interface", Set("x.y", "Count", bus::Variant::Int32(1)), kInterfaceNotFound},
      {"Get, unknown name", Get(kInterface, "Nope"), kPropertyNotFound},
      {"Get, undeclared int named like a lock", Get(kInterface, "CountMu"), kPropertyNotFound},
      {"Get, own lock", Get(kInterface, "VolumeMu"), kPropertyNotFound},
      {"Get, object lock", Get(kInterface, "PropsMu"), kPropertyNotFound},
      {"Get, public field not declared", Get(kInterface, "Hidden"), kPropertyNotFound},
      {"Get, private field", Get(kInterface, "internal"), kPropertyNotFound},
      {"Set, unknown name", Set(kInterface, "Nope", bus::Variant::Int32(1)), kPropertyNotFound},
      {"Get, write-only", Get(kInterface, "Secret"), Failed("property can not be read")},
      {"Set, read-only", Set(kInterface, "Tags", bus::ToVariant(std::vector<std::string>{})),
       Failed("property can not be written")},
      {"Set, other signature", Set(kInterface, "Count", bus::Variant::Uint32(1)), kInvalidArg},
      {"Set, record of other shape",
       Set(kInterface, "Rec", bus::Variant::Struct({bus::Variant::String("x")})), kInvalidArg},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.reply), c.want) << c.what;
  EXPECT_EQ(object_.Count, 0);
  EXPECT_TRUE(Announced().empty());
}

TEST_F(PropsTest, GetAllAnswersEveryReadableProperty) {
  // Raises Hits from 0 to 1 first, so the value expected below shows that GetAll asks the value
  // object at the time of the call instead of answering with a starting value.
  object_.Hits->Bump();
  auto reply = GetAll(kInterface);
  ASSERT_TRUE(reply.ok()) << ErrorOf(reply).error().name();
  ASSERT_EQ(reply->signature, "a{sv}");
  std::map<std::string, bus::Variant> values;
  // The reply is a dictionary from names to variants. The conversion also unwraps each entry,
  // which is why the values below are compared with plain Int32 and Struct variants.
  ASSERT_TRUE(bus::FromVariant(reply->body[0], values));
  std::set<std::string> names;
  for (const auto& [name, v] : values) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Count", "Hits", "Level", "Name", "Plays", "Quiet", "Rec",
                                          "Tags", "Volume"}));
  EXPECT_EQ(values["Hits"], bus::Variant::Int32(1));
  EXPECT_EQ(values["Tags"], bus::ToVariant(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(values["Rec"],
            bus::Variant::Struct({bus::Variant::String("r"), bus::Variant::Int32(1)}));
}

TEST_F(PropsTest, SetStoresAndAnnouncesByEmitKind) {
  // One Set for each combination of lock, holding and emit kind. The order is significant, because
  // the signals are later checked by index: Name, Level, Volume, Secret, Hits, Plays.
  ASSERT_TRUE(ErrorOf(Set(kInterface, "Name", bus::Variant::String("n1"))));
  ASSERT_TRUE(ErrorOf(Set(kInterface, "Level", bus::Variant::Int32(3))));
  ASSERT_TRUE(ErrorOf(Set(kInterface, "Quiet", bus::Variant::Int32(4))));
  ASSERT_TRUE(ErrorOf(Set(kInterface, "Volume", bus::Variant::Int32(5))));
  ASSERT_TRUE(ErrorOf(Set(kInterface, "Secret", bus::Variant::Uint32(6))));
  ASSERT_TRUE(ErrorOf(Set(kInterface, "Hits", bus::Variant::Int32(7))));
  ASSERT_TRUE(ErrorOf(Set(kInterface, "Plays", bus::Variant::Int32(8))));
  {
    // These fields are declared with PropsMu, so the test reads them under it, as any program code
    // has to while the service is running. Volume needs its own lock and gets a separate scope
    // below.
    std::shared_lock lock(object_.PropsMu);
    EXPECT_EQ(object_.Name, "n1");
    EXPECT_EQ(object_.Level, 3);
    EXPECT_EQ(object_.Quiet, 4);
    EXPECT_EQ(object_.Secret, 6u);
  }
  {
    std::shared_lock lock(object_.VolumeMu);
    EXPECT_EQ(object_.Volume, 5);
  }
  // Value objects are read through Get() without a lock held here, since neither was declared with
  // one.
  EXPECT_EQ(object_.Hits->Get(), 7);
  EXPECT_EQ(object_.Plays.Get(), 8);
  EXPECT_EQ(ValueOf(Get(kInterface, "Hits")), bus::Variant::Int32(7));
  EXPECT_EQ(ValueOf(Get(kInterface, "Plays")), bus::Variant::Int32(8));
  EXPECT_EQ(ValueOf(Get(kInterface, "Volume")), bus::Variant::Int32(5));

  auto got = Announced();
  ASSERT_EQ(got.size(), 6u);  // Quiet is not announced
  for (const auto& a : got) {
    EXPECT_EQ(a.signature, "sa{sv}as");
    EXPECT_EQ(a.path, kPath);
    EXPECT_EQ(a.interfaceName, kInterface);
  }
  using Changed = std::vector<std::pair<std::string, bus::Variant>>;
  using Names = std::vector<std::string>;
  // A property with the default emit kind arrives in the changed list with its new value. One
  // declared as invalidating, such as Level, arrives as a bare name in the other list, and a
  // client has to call Get to learn the value.
  EXPECT_EQ(got[0].changed, (Changed{{"Name", bus::Variant::String("n1")}}));
  EXPECT_EQ(got[0].invalidated, Names{});
  EXPECT_EQ(got[1].changed, Changed{});
  EXPECT_EQ(got[1].invalidated, Names{"Level"});
  EXPECT_EQ(got[2].changed, (Changed{{"Volume", bus::Variant::Int32(5)}}));
  EXPECT_EQ(got[3].changed, (Changed{{"Secret", bus::Variant::Uint32(6)}}));
  EXPECT_EQ(got[4].changed, (Changed{{"Hits", bus::Variant::Int32(7)}}));
  EXPECT_EQ(got[5].invalidated, Names{"Plays"});

  // The same value again: success, nothing announced.
  ASSERT_TRUE(ErrorOf(Set(kInterface, "Name", bus::Variant::String("n1"))));
  // The comparison with the current value applies to value objects as well as to plain fields:
  // Hits already holds 7, so this Set succeeds without a signal.
  ASSERT_TRUE(ErrorOf(Set(kInterface, "Hits", bus::Variant::Int32(7))));
  EXPECT_TRUE(Announced().empty());
}

TEST_F(PropsTest, RecordValuesAreDecodedBeforeTheWriteCallback) {
  const Pair* seen = nullptr;
  Pair copy;
  // The callback finds a finished Pair in w.value, not the raw struct from the message. The record
  // is copied while the callback runs, and seen is afterwards compared with null but never
  // dereferenced.
  ASSERT_TRUE(server_->SetWriteCallback(object_, "Rec", [&](PropertyWrite& w) -> bus::Result<void> {
    seen = w.value.As<Pair>();
    if (seen) copy = *seen;
    return {};
  }));
  auto rec = bus::Variant::Struct({bus::Variant::String("new"), bus::Variant::Int32(9)});
  ASSERT_TRUE(ErrorOf(Set(kInterface, "Rec", rec)));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(copy.name, "new");
  EXPECT_EQ(copy.count, 9);
  // Get returns a variant equal to the one sent, so the path from struct to Pair and back to
  // struct loses nothing.
  EXPECT_EQ(ValueOf(Get(kInterface, "Rec")), rec);
  auto got = Announced();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].changed.at(0).second, rec);
}

TEST_F(PropsTest, ValueObjectErrorsAreTheAnswer) {
  // From here on the value object itself refuses to be set. Its error must reach the client as the
  // answer to Set, the stored number must stay 0 and no change may be announced.
  object_.Plays.FailWith(kDenied);
  EXPECT_EQ(ErrorOf(Set(kInterface, "Plays", bus::Variant::Int32(1))), Answered(kDenied));
  EXPECT_EQ(object_.Plays.Get(), 0);
  EXPECT_TRUE(Announced().empty());
}

TEST_F(PropsTest, ReadCallbackRefusesAndSeesTheCaller) {
  PropertyRead seen;
  // The PropertyRead is copied out of the callback and still used after the call has ended,
  // including the lookups of the caller's process and user.
  ASSERT_TRUE(server_->SetReadCallback(object_, "Name", [&](const PropertyRead& r) {
    seen = r;
    return kDenied;
  }));
  EXPECT_EQ(ErrorOf(Get(kInterface, "Name")), Answered(kDenied));
  EXPECT_EQ(seen.path, kPath);
  EXPECT_EQ(seen.interface, kInterface);
  EXPECT_EQ(seen.name, "Name");
  EXPECT_EQ(seen.sender, clientConn_->UniqueName());
  auto pid = seen.GetPID();
  auto uid = seen.GetUID();
  ASSERT_TRUE(pid.ok() && uid.ok());
  // The client connection lives in the test's own process, so the caller's process and user ids
  // must equal the ones of the test.
  EXPECT_EQ(*pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(*uid, static_cast<uint32_t>(getuid()));

  auto all = GetAll(kInterface);
  std::map<std::string, bus::Variant> values;
  ASSERT_TRUE(all.ok() && bus::FromVariant(all->body[0], values));
  // A refused read makes GetAll leave out that one property and still succeed with the others. Get
  // on the same property returns the error itself.
  EXPECT_EQ(values.count("Name"), 0u);
  EXPECT_EQ(values.count("Count"), 1u);

  // A later callback replaces the first.
  ASSERT_TRUE(server_->SetReadCallback(object_, "Name",
                                       [](const PropertyRead&) { return bus::Result<void>(); }));
  // The first callback would have refused this read, so receiving a value shows that it no longer
  // runs.
  EXPECT_EQ(ValueOf(Get(kInterface, "Name")), bus::Variant::String(""));
}

TEST_F(PropsTest, WriteCallbackRefusesReplacesAndConverts) {
  std::vector<PropertyChanged> changes;
  ASSERT_TRUE(server_->ConnectChanged(object_, "Name",
                                      [&](const PropertyChanged& c) { changes.push_back(c); }));
  // A write callback has two ways to act: returning an error stops the Set, and assigning w.value
  // changes what gets stored. Here "bad" is refused and "a" is stored as "a!".
  ASSERT_TRUE(server_->SetWriteCallback(object_, "Name", [](PropertyWrite& w) -> bus::Result<void> {
    if (*w.value.As<std::string>() == "bad") return kDenied;
    w.value = *w.value.As<std::string>() + "!";
    return {};
  }));
  EXPECT_EQ(ErrorOf(Set(kInterface, "Name", bus::Variant::String("bad"))), Answered(kDenied));
  ASSERT_TRUE(ErrorOf(Set(kInterface, "Name", bus::Variant::String("a"))));
  EXPECT_EQ(ValueOf(Get(kInterface, "Name")), bus::Variant::String("a!"));
  // The refused write never reaches the change callback, so of the two calls just one is recorded,
  // and it carries the value as replaced by the write callback.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, "Name");
  EXPECT_EQ(changes[0].path, kPath);
  EXPECT_EQ(changes[0].interface, kInterface);
  EXPECT_EQ(changes[0].value, Value("a!"));

  // Count takes whatever number the callback leaves; a text does not convert.
  ASSERT_TRUE(
      server_->SetWriteCallback(object_, "Count", [](PropertyWrite& w) -> bus::Result<void> {
        int32_t n = *w.value.As<int32_t>();
        if (n < 0) {
          w.value = "text";
        } else {
          // For 21 the callback leaves a 64-bit 42, which is converted to the field's int32_t. For
          // -1 it leaves a text, so the conversion fails, the client gets an error and the field
          // keeps 42.
          w.value = int64_t{n} * 2;
        }
        return {};
      }));
  ASSERT_TRUE(ErrorOf(Set(kInterface, "Count", bus::Variant::Int32(21))));
  EXPECT_EQ(ValueOf(Get(kInterface, "Count")), bus::Variant::Int32(42));
  EXPECT_EQ(ErrorOf(Set(kInterface, "Count", bus::Variant::Int32(-1))),
            Failed("type not convertible"));
  EXPECT_EQ(ValueOf(Get(kInterface, "Count")), bus::Variant::Int32(42));

  auto got = Announced();
  // Four Set calls were made, two of them failed. A failure in the callback and a failure in the
  // later conversion both leave no signal behind.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].changed.at(0).second, bus::Variant::String("a!"));
  // Announced as the callback left it, before the conversion to the field's type.
  EXPECT_EQ(got[1].changed.at(0).second, bus::Variant::Int64(42));
}

TEST_F(PropsTest, ChangeCallbacksAccumulateAndHearValueObjects) {
  int calls = 0;
  std::vector<Value> values;
  // Connecting a change callback adds to those already present, whereas a later read callback
  // replaces the earlier one. One Bump must therefore raise calls by 2, while values gets one
  // entry because just the second callback appends to it.
  ASSERT_TRUE(server_->ConnectChanged(object_, "Hits", [&](const PropertyChanged&) { ++calls; }));
  ASSERT_TRUE(server_->ConnectChanged(object_, "Hits", [&](const PropertyChanged& c) {
    ++calls;
    values.push_back(c.value);
  }));
  // The change comes from the program and not from a Set on the bus, yet it has to reach both the
  // callbacks and the signal.
  object_.Hits->Bump();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(values, std::vector<Value>{int32_t{1}});
  object_.Plays.Bump();  // announced by name only, no callbacks registered

  auto got = Announced();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].changed.at(0),
            (std::pair<std::string, bus::Variant>{"Hits", bus::Variant::Int32(1)}));
  EXPECT_EQ(got[1].invalidated, std::vector<std::string>{"Plays"});
}

TEST_F(PropsTest, CallbackOperationsNeedTheProperty) {
  auto noop = [](const PropertyRead&) { return bus::Result<void>(); };
  auto err = server_->SetReadCallback(object_, "Nope", noop);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "property not found");

  struct Other : Implementer {
    std::string GetInterfaceName() const override { return "com.velmor.test.Other"; }
    const TypeInfo& Describe() const override {
      static const TypeInfo info = TypeInfo::Of<Other>();
      return info;
    }
  } other;
  // This object has no Count property either, so the answer "not exported" also shows that the
  // registration is looked up before the property name.
  err =
      server_->SetWriteCallback(other, "Count", [](PropertyWrite&) { return bus::Result<void>(); });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "not exported");
  err = server_->ConnectChanged(other, "Count", [](const PropertyChanged&) {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "not exported");
}

TEST_F(PropsTest, ObjectWithoutPropertiesAnswersEmpty) {
  struct Bare : Implementer {
    std::string GetInterfaceName() const override { return "com.velmor.test.Bare"; }
    const TypeInfo& Describe() const override {
      static const TypeInfo info = TypeInfo::Of<Bare>();
      return info;
    }
  } bare;
  ASSERT_TRUE(service_->Export("/bare", {&bare}));
  auto call = [&](const std::string& member, std::vector<bus::Variant> args) {
    return CallAt("/bare", member, std::move(args));
  };
  auto all = call("GetAll", {bus::Variant::String("com.velmor.test.Bare")});
  ASSERT_TRUE(all.ok());
  // An interface that exists but has no properties answers with an empty dictionary that still
  // carries its key and value types. That differs from an unknown interface, which is an error.
  EXPECT_EQ(all->body.at(0), bus::Variant::Dict("s", "v", {}));
  EXPECT_EQ(ErrorOf(call("Get", {bus::Variant::String("com.velmor.test.Bare"),
                                 bus::Variant::String("Count")})),
            kPropertyNotFound);
  EXPECT_EQ(ErrorOf(call(
                "Set", {bus::Variant::String("com.velmor.test.Bare"), bus::Variant::String("Count"),
                        bus::Variant::Boxed(bus::Variant::Int32(1))})),
            kPropertyNotFound);
  // This interface is served at the fixture's path but not at /bare, so the lookup must be limited
  // to the object that was called.
  EXPECT_EQ(ErrorOf(call("GetAll", {bus::Variant::String(kInterface)})), kInterfaceNotFound);
  auto dump = service_->DumpProperties(bare);
  ASSERT_TRUE(dump.ok());
  EXPECT_EQ(*dump, "");
  // The service was given the address of a local object, so the object is withdrawn before it goes
  // out of scope.
  EXPECT_TRUE(service_->StopExport(&bare));
}

// A lock declared in an embedded record (a base placed before Implementer,
// so that the two do not share an address).
struct LockHolder {
  std::shared_mutex PropsMu;
};
// Implementer and the base with the lock lie at different addresses inside the object. Finding the
// lock from an Implementer pointer thus needs a correct conversion to the full type first, and a
// mistake there would show up as a wrong address in the dump.
struct Embedding : LockHolder, Implementer {
  int32_t A = 0;
  std::string GetInterfaceName() const override { return "com.velmor.test.Embedding"; }
  const TypeInfo& Describe() const override {
    // In C++ &Embedding::PropsMu has the type of a member of LockHolder, because that is where the
    // field is declared. The declaration must accept such a pointer for the derived type too.
    static const TypeInfo info = TypeInfo::Of<Embedding>().Property(
        "A", &Embedding::A, &Embedding::PropsMu, Access::kReadWrite);
    return info;
  }
};

TEST_F(PropsTest, ObjectLockFromAnEmbeddedRecord) {
  Embedding e;
  ASSERT_TRUE(service_->Export("/embedded", {&e}));
  auto dump = service_->DumpProperties(e);
  ASSERT_TRUE(dump.ok());
  EXPECT_EQ(*dump, "property name: A\nvalueMu: " + Hex(&e.PropsMu) +
                       "\nsignature: i\naccess: readwrite\nemit: true\n\n");
  // The third argument of Set is itself a variant on the wire, so the number has to be boxed.
  // Without the wrapper the argument would have the signature i instead of v.
  auto reply = CallAt("/embedded", "Set",
                      {bus::Variant::String("com.velmor.test.Embedding"), bus::Variant::String("A"),
                       bus::Variant::Boxed(bus::Variant::Int32(3))});
  ASSERT_TRUE(reply.ok());
  {
    std::shared_lock lock(e.PropsMu);
    EXPECT_EQ(e.A, 3);
  }
  EXPECT_TRUE(service_->StopExport(&e));
}

TEST_F(PropsTest, IntrospectListsTheProperties) {
  auto reply = clientConn_->Call({.destination = serverConn_->UniqueName(),
                                  .path = kPath,
                                  .interface = kInterfaceIntrospectable,
                                  .member = "Introspect",
                                  .args = {}});
  ASSERT_TRUE(reply.ok());
  std::string xml = *reply->body[0].get<std::string>();
  // The entry for Rec uses a raw string with the delimiter x, because its text contains a closing
  // parenthesis directly followed by a quote, which would end a plain raw string too early.
  for (const char* want : {R"(<property name="Secret" type="u" access="write"></property>)",
                           R"(<property name="Tags" type="as" access="read"></property>)",
                           R"x(<property name="Rec" type="(si)" access="readwrite"></property>)x",
                           R"(<property name="Plays" type="i" access="readwrite"></property>)"}) {
    EXPECT_NE(xml.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(xml.find("\"Hidden\""), std::string::npos);
  EXPECT_EQ(xml.find("\"CountMu\""), std::string::npos);
}

TEST_F(PropsTest, ConcurrentGetSetAndProgramAccess) {
  // Both counters are atomic because failures is raised from several threads and changes from a
  // callback that may run while other threads are busy.
  std::atomic<int> failures{0};
  std::atomic<int> changes{0};
  ASSERT_TRUE(
      server_->ConnectChanged(object_, "Count", [&](const PropertyChanged&) { ++changes; }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Each client thread opens its own connection and writes t * 100 + i, so the ranges are 0 to
    // 29, 100 to 129 and 200 to 229 and never overlap. The four names cover the shared lock, a
    // separate lock, a value object behind a pointer and an embedded one.
    threads.emplace_back([&, t] {
      auto conn = bus_.Connect();
      for (int i = 0; i < 30; ++i) {
        for (const char* name : {"Count", "Volume", "Hits", "Plays"}) {
          auto set =
              conn->Call({.destination = serverConn_->UniqueName(),
                          .path = kPath,
                          .interface = kInterfaceProperties,
                          .member = "Set",
                          .args = {bus::Variant::String(kInterface), bus::Variant::String(name),
                                   bus::Variant::Boxed(bus::Variant::Int32(t * 100 + i))}});
          auto get = conn->Call({.destination = serverConn_->UniqueName(),
                                 .path = kPath,
                                 .interface = kInterfaceProperties,
                                 .member = "GetAll",
                                 .args = {bus::Variant::String(kInterface)}});
          if (!set.ok() || !get.ok()) ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      {
        // The lock ends with this inner scope, so this thread does not hold it while it bumps the
        // value object or emits a signal.
        std::unique_lock lock(object_.PropsMu);
        object_.Name = "program " + std::to_string(i);
      }
      object_.Hits->Bump();
      if (!service_->EmitPropertyChanged(object_, "Name", "x")) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  // The final values depend on how the threads interleave, so they are not checked. At least one
  // change of Count is certain: it starts at 0 and the second client writes 100 and more.
  EXPECT_EQ(failures, 0);
  EXPECT_GT(changes, 0);
}

// Reached through accessors: Mode (getter and setter, under a lock) and Serial (a getter).
class Accessors : public Implementer {
 public:
  std::string GetInterfaceName() const override { return "com.velmor.test.Accessors"; }
  const TypeInfo& Describe() const override {
    // Mode has a setter and is therefore writable, with its signature taken from the string behind
    // the reference. Serial has a getter alone, which makes it read-only, and as no lock is named
    // its dump entry shows a null address.
    static const TypeInfo info = TypeInfo::Of<Accessors>()
                                     .Property("Mode", &Accessors::Mode, &Accessors::SetMode,
                                               &Accessors::mu, Emit::kInvalidates)
                                     .Property("Serial", &Accessors::Serial);
    return info;
  }
  // Returns a reference into the object, so a caller running alongside writers must hold mu for as
  // long as it uses the result.
  const std::string& Mode() const { return mode_; }
  void SetMode(const std::string& mode) {
    // Takes no lock itself: whoever calls it while the object is exported must hold mu
    // exclusively.
    mode_ = mode;
    ++sets;
  }
  uint64_t Serial() const { return 77; }
  std::shared_mutex mu;
  int sets = 0;  // calls of SetMode

 private:
  std::string mode_ = "auto";
};

TEST_F(PropsTest, AccessorsReadAndWriteTheValue) {
  Accessors a;
  ASSERT_TRUE(service_->Export("/accessors", {&a}));
  auto call = [&](const std::string& member, std::vector<bus::Variant> args) {
    return CallAt("/accessors", member, std::move(args));
  };
  auto iface = bus::Variant::String(a.GetInterfaceName());
  auto name = [](const char* n) { return bus::Variant::String(n); };
  // Boxes the value because these calls go straight to /accessors with the raw Set arguments.
  auto set = [&](const char* n, bus::Variant v) {
    return call("Set", {iface, name(n), bus::Variant::Boxed(std::move(v))});
  };
  EXPECT_EQ(ValueOf(call("Get", {iface, name("Mode")})), bus::Variant::String("auto"));
  EXPECT_EQ(ValueOf(call("Get", {iface, name("Serial")})), bus::Variant::Uint64(77));
  ASSERT_TRUE(ErrorOf(set("Mode", bus::Variant::String("manual"))));
  ASSERT_TRUE(ErrorOf(set("Mode", bus::Variant::String("manual"))));  // unchanged: not stored
  EXPECT_EQ(ErrorOf(set("Serial", bus::Variant::Uint64(1))), Failed("property can not be written"));
  // Two successful Sets but one call of the setter: the second found the value already equal to
  // "manual".
  EXPECT_EQ(a.sets, 1);
  EXPECT_EQ(a.Mode(), "manual");
  auto dump = service_->DumpProperties(a);
  ASSERT_TRUE(dump.ok());
  EXPECT_EQ(*dump, "property name: Mode\nvalueMu: " + Hex(&a.mu) +
                       "\nsignature: s\naccess: readwrite\nemit: invalidates\n\n"
                       "property name: Serial\nvalueMu: 0x0\nsignature: t\naccess: read\n"
                       "emit: true\n\n");
  EXPECT_TRUE(service_->StopExport(&a));
  // The one change was announced by name.
  auto got = Announced();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/accessors");
  EXPECT_EQ(got[0].invalidated, std::vector<std::string>{"Mode"});
}

// Whether TypeInfo::Builder<T> accepts Property(name, holder, options...).
template <class T, class... Args>
concept Declarable = requires(TypeInfo::Builder<T> builder, Args... args) {
  // Nothing is run here, the compiler merely tests whether the call is well formed. For a refused
  // declaration to yield false, Property must reject it through its constraints or signature; a
  // static_assert inside its body would not be seen by this check.
  std::move(builder).Property("P", args...);
};

// A type with one field of type F and a lock of each kind.
template <class F>
struct OneField : Implementer {
  // Value-initialised, so a number starts at 0 and a shared_ptr starts out null. The death test at
  // the end relies on that null pointer.
  F field{};
  std::shared_mutex mu;
  std::mutex plainMu;
  F Get() const { return field; }
  void Set(F value) { field = value; }
  std::string GetInterfaceName() const override { return "com.velmor.test.OneField"; }
  const TypeInfo& Describe() const override {
    // Declares no property on purpose of the checks below, which combine the members with
    // different options themselves.
    static const TypeInfo info = TypeInfo::Of<OneField>();
    return info;
  }
};
using Int = OneField<int32_t>;
using Ptr = OneField<std::shared_ptr<Counter>>;
using Embedded = OneField<Counter>;
using Lock = decltype(&Int::mu);

// Declarations that cannot describe a property are refused by the compiler: a value without a
// lock or without a D-Bus type, a lock that is not a reader/writer lock, an option given twice
// or of an unknown kind, and an access for a value that has only a getter.
static_assert(Declarable<Int, decltype(&Int::field), Lock>);
// Access, emit kind and lock are told apart by type, so the next line may pass the same three in
// another order.
static_assert(Declarable<Int, decltype(&Int::field), Lock, Access, Emit>);
static_assert(Declarable<Int, decltype(&Int::field), Emit, Access, Lock>);
static_assert(!Declarable<Int, decltype(&Int::field)>);
static_assert(!Declarable<Int, decltype(&Int::field), Access>);
static_assert(!Declarable<Int, decltype(&Int::field), decltype(&Int::plainMu)>);
static_assert(!Declarable<Int, decltype(&Int::field), Lock, Lock>);
static_assert(!Declarable<Int, decltype(&Int::field), Lock, Access, Access>);
static_assert(!Declarable<Int, decltype(&Int::field), Lock, Emit, Emit>);
static_assert(!Declarable<Int, decltype(&Int::field), Lock, const char*>);
// A float has no D-Bus type, so even a correct lock does not make the field acceptable.
static_assert(!Declarable<OneField<float>, decltype(&OneField<float>::field),
                          decltype(&OneField<float>::mu)>);
// A value object may be declared without a lock, unlike the plain field above, but it may still
// name one.
static_assert(Declarable<Ptr, decltype(&Ptr::field)>);
static_assert(Declarable<Ptr, decltype(&Ptr::field), decltype(&Ptr::mu), Access>);
static_assert(Declarable<Embedded, decltype(&Embedded::field), Emit>);
static_assert(Declarable<Int, decltype(&Int::Get)>);
static_assert(Declarable<Int, decltype(&Int::Get), Lock, Emit>);
// The same access option is accepted on the next line, where a setter is present as well.
static_assert(!Declarable<Int, decltype(&Int::Get), Access>);
static_assert(Declarable<Int, decltype(&Int::Get), decltype(&Int::Set), Access>);
static_assert(!Declarable<OneField<float>, decltype(&OneField<float>::Get)>);
// The setter belongs to another class and takes another type than the getter returns, so the two
// cannot form one property.
static_assert(!Declarable<Int, decltype(&Int::Get), decltype(&OneField<int64_t>::Set)>);

// A pointer that holds no value object when the first object is registered is a fault of the
// declaring type and stops the process.
TEST(PropertyDeclarationDeathTest, PointerWithoutValueObjectStopsTheProcess) {
  Ptr object;
  // Building the description succeeds, since it sees just the member pointer. The missing value
  // object can be noticed only when describeProperties gets a concrete object.
  const TypeInfo info = TypeInfo::Of<Ptr>().Property("C", &Ptr::field);
  // The statement runs in a child process, so the test itself survives, and the text is matched
  // against what the child writes to standard error.
  EXPECT_DEATH((void)describeProperties(info, object), "property C holds no value object");
}

}  // namespace
}  // namespace hardenix::dbusutil::testing
