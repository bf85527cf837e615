// SPDX-License-Identifier: LGPL-2.1-or-later
// The Counter service: one method (Increment), one signal (Incremented) and one read-only
// property (Value) on /org/example/Counter, under the bus name org.example.Counter.
#include <hardenix/dbusutil/service.h>

#include <atomic>

class Counter : public dbusutil::Implementer {
 public:
  explicit Counter(dbusutil::Service& service) : service_(service) {}

  std::tuple<int32_t, bus::Error> Increment(int32_t by) {
    int32_t value = value_ += by;
    service_.Emit(*this, "Incremented", value);
    return {value, {}};
  }
  int32_t Value() const { return value_; }

  std::string GetInterfaceName() const override { return "org.example.Counter"; }
  const dbusutil::TypeInfo& Describe() const override {
    static const dbusutil::TypeInfo info =
        dbusutil::TypeInfo::Of<Counter>()
            .Method("Increment", &Counter::Increment, dbusutil::In{"by"}, dbusutil::Out{"value"})
            .Signal<int32_t>("Incremented", {"value"})
            .Property("Value", &Counter::Value);
    return info;
  }

 private:
  dbusutil::Service& service_;
  std::atomic<int32_t> value_ = 0;
};

int main() {
  auto service = dbusutil::Service::NewSystemService();  // DBUS_SYSTEM_BUS_ADDRESS, if set
  if (!service) return 1;
  Counter counter(**service);
  if ((*service)->Export("/org/example/Counter", {&counter})) return 1;
  if ((*service)->RequestName("org.example.Counter")) return 1;
  (*service)->Wait();
}
