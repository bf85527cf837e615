// SPDX-License-Identifier: LGPL-2.1-or-later
// A fake systemd manager for tests of the hardening run as a transient unit, served by the
// framework on a private bus under the name org.freedesktop.systemd1. It records what
// StartTransientUnit is asked (the unit's name, mode, properties with their descriptors) and
// what ListUnitsByPatterns is asked, exports the started unit's Unit and Service interfaces,
// and reports the unit's end as the test tells it, sending JobRemoved or PropertiesChanged as
// systemd does. The test plays the unit's command through the descriptors it was handed.
//
//   hardening::testing::FakeSystemd systemd(*bus);
//   ... start a run on another thread ...
//   StartRequest started = systemd.Started();
//   systemd.End(started.name, {CLD_EXITED, 3, "exit-code"}, FakeSystemd::Signal::kJobRemoved);
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hardening/unit_starter.h"
#include "hardenix/dbusutil/exported.h"
#include "hardenix/dbusutil/service.h"
#include "tests/support/private_bus.h"

namespace hardenix::hardening::testing {

inline constexpr auto kFakeSystemdWait = std::chrono::seconds(20);
inline constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
inline constexpr char kManager[] = "org.freedesktop.systemd1.Manager";

using Aux = std::vector<std::tuple<std::string, std::vector<UnitProperty>>>;
using UnitStatus = std::tuple<std::string, std::string, std::string, std::string, std::string,
                              std::string, bus::ObjectPath, uint32_t, std::string, bus::ObjectPath>;

// How ListUnitsByPatterns lists the unit `name` while its command runs.
inline UnitStatus RunningUnit(const std::string& name) {
  return {name,
          "",
          "loaded",
          "activating",
          "start",
          "",
          bus::ObjectPath{UnitObjectPath(name)},
          0,
          "",
          bus::ObjectPath{"/"}};
}

// What the fake manager was asked to start.
struct StartRequest {
  std::string name, mode;
  std::map<std::string, bus::Variant> properties;
  size_t auxCount = 0;
};

// The state of the one unit the fake runs, read through its Unit and Service interfaces.
struct UnitState {
  std::mutex mu;
  uint32_t jobId = 1;
  std::string activeState = "activating";
  hardening::UnitEnd end;
};

class FakeUnit : public dbusutil::Implementer {
 public:
  explicit FakeUnit(UnitState& state) : state_(state) {}
  std::string GetInterfaceName() const override { return "org.freedesktop.systemd1.Unit"; }
  std::tuple<uint32_t, bus::ObjectPath> Job() const {
    std::lock_guard lock(state_.mu);
    const std::string path = state_.jobId ? "/org/freedesktop/systemd1/job/1" : "/";
    return {state_.jobId, bus::ObjectPath{path}};
  }
  std::string ActiveState() const {
    std::lock_guard lock(state_.mu);
    return state_.activeState;
  }
  const dbusutil::TypeInfo& Describe() const override {
    static const dbusutil::TypeInfo info = dbusutil::TypeInfo::Of<FakeUnit>()
                                               .Property("Job", &FakeUnit::Job)
                                               .Property("ActiveState", &FakeUnit::ActiveState);
    return info;
  }

 private:
  UnitState& state_;
};

class FakeService : public dbusutil::Implementer {
 public:
  explicit FakeService(UnitState& state) : state_(state) {}
  std::string GetInterfaceName() const override { return "org.freedesktop.systemd1.Service"; }
  int32_t ExecMainCode() const { return read().execMainCode; }
  int32_t ExecMainStatus() const { return read().execMainStatus; }
  std::string Result() const { return read().result; }
  const dbusutil::TypeInfo& Describe() const override {
    static const dbusutil::TypeInfo info =
        dbusutil::TypeInfo::Of<FakeService>()
            .Property("ExecMainCode", &FakeService::ExecMainCode)
            .Property("ExecMainStatus", &FakeService::ExecMainStatus)
            .Property("Result", &FakeService::Result);
    return info;
  }

 private:
  hardening::UnitEnd read() const {
    std::lock_guard lock(state_.mu);
    return state_.end;
  }
  UnitState& state_;
};

// A systemd manager that records what it is asked and reports what the test tells it.
class FakeSystemd {
 public:
  explicit FakeSystemd(const support::PrivateBus& bus) {
    auto conn = bus::Connection::Open(bus.Address());
    if (!conn) std::abort();
    service_ = dbusutil::Service::Create(*conn);
    manager_.Method("Subscribe", [] {})
        .Method(
            "StartTransientUnit",
            [this](const std::string& name, const std::string& mode,
                   const std::vector<UnitProperty>& properties,
                   const Aux& aux) { return start(name, mode, properties, aux); },
            dbusutil::In{"name", "mode", "properties", "aux"}, dbusutil::Out{"job"})
        .Method(
            "ListUnitsByPatterns",
            [this](const std::vector<std::string>& states,
                   const std::vector<std::string>& patterns) {
              std::lock_guard lock(mu_);
              listedWith_ = {states, patterns};
              return going_;
            },
            dbusutil::In{"states", "patterns"}, dbusutil::Out{"units"})
        .Signal<uint32_t, bus::ObjectPath, std::string, std::string>(
            "JobRemoved", {"id", "job", "unit", "result"});
    if (!service_->Export(manager_)) std::abort();
    if (!service_->RequestName("org.freedesktop.systemd1")) std::abort();
  }
  ~FakeSystemd() { (void)service_->StopExport(&unit_); }

  // The names StartTransientUnit answers with UnitExists, and an error for every other call.
  void RefuseNames(int count) {
    std::lock_guard lock(mu_);
    namesTaken_ = count;
  }
  void RefuseStart(bus::Error error) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(error);
  }
  void ReportGoing(std::vector<UnitStatus> units) {
    std::lock_guard lock(mu_);
    going_ = std::move(units);
  }

  // Forgets the unit of the last run, for the next one.
  void Rearm() {
    (void)service_->StopExport(&unit_);
    {
      std::lock_guard lock(state_.mu);
      state_.jobId = 1;
      state_.activeState = "activating";
      state_.end = {};
    }
    startedPromise_ = {};
    started_ = startedPromise_.get_future();
  }

  // The unit that was started, once it was.
  StartRequest Started() {
    EXPECT_EQ(started_.wait_for(kFakeSystemdWait), std::future_status::ready) << "no unit started";
    return started_.get();
  }
  std::vector<std::string> NamesAsked() {
    std::lock_guard lock(mu_);
    return namesAsked_;
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> ListedWith() {
    std::lock_guard lock(mu_);
    return listedWith_;
  }

  // Reports the unit's end the way systemd does, and wakes the starter with `how`.
  enum class Signal { kJobRemoved, kPropertiesChanged };
  void End(const std::string& name, hardening::UnitEnd end, Signal how) {
    {
      std::lock_guard lock(state_.mu);
      state_.jobId = 0;
      state_.activeState =
          end.execMainCode == CLD_EXITED && end.execMainStatus == 0 ? "inactive" : "failed";
      state_.end = std::move(end);
    }
    SendSignal(name, how);
  }
  void SendSignal(const std::string& name, Signal how) {
    if (how == Signal::kJobRemoved) {
      ASSERT_TRUE(manager_.Emit("JobRemoved", uint32_t{1},
                                bus::ObjectPath{"/org/freedesktop/systemd1/job/1"}, name,
                                std::string("done")));
      return;
    }
    std::vector<bus::Variant> body = {bus::Variant::String("org.freedesktop.systemd1.Unit"),
                                      bus::ToVariant(std::map<std::string, bus::Variant>{
                                          {"ActiveState", bus::Variant::String("failed")}}),
                                      bus::ToVariant(std::vector<std::string>{})};
    ASSERT_TRUE(service_->Conn().Emit(hardening::UnitObjectPath(name),
                                      "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                      std::move(body)));
  }
  // The unit disappears from the bus, as when systemd can no longer be asked.
  void Vanish() { (void)service_->StopExport(&unit_); }

 private:
  bus::Result<bus::ObjectPath> start(const std::string& name, const std::string& mode,
                                     const std::vector<UnitProperty>& properties, const Aux& aux) {
    {
      std::lock_guard lock(mu_);
      namesAsked_.push_back(name);
      if (namesTaken_ > 0) {
        --namesTaken_;
        return bus::Error::Named("org.freedesktop.systemd1.UnitExists", "exists");
      }
      if (refusal_) return *refusal_;
    }
    StartRequest request{name, mode, {}, aux.size()};
    for (const auto& [key, value] : properties) request.properties[key] = value;
    if (!service_->Export(hardening::UnitObjectPath(name), {&unit_, &serviceIface_})) std::abort();
    startedPromise_.set_value(std::move(request));
    return bus::ObjectPath{"/org/freedesktop/systemd1/job/1"};
  }

  std::shared_ptr<dbusutil::Service> service_;
  dbusutil::ExportedObject manager_{kManagerPath, kManager};
  UnitState state_;
  FakeUnit unit_{state_};
  FakeService serviceIface_{state_};
  std::promise<StartRequest> startedPromise_;
  std::future<StartRequest> started_ = startedPromise_.get_future();
  std::mutex mu_;  // guards what follows: the handlers run on the connection's threads
  std::vector<std::string> namesAsked_;
  int namesTaken_ = 0;
  std::optional<bus::Error> refusal_;
  std::vector<UnitStatus> going_;
  std::pair<std::vector<std::string>, std::vector<std::string>> listedWith_;
};

}  // namespace hardenix::hardening::testing
