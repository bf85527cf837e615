// Typed accessors of one remote property.
//
// A generated client hands out an ImplProp for each property of its interface: the interface
// part it belongs to and the property's name, nothing else. Get and Set go to the bus through
// the proxy's GetProperty_ / SetProperty_ each time; the value sent by Set carries the D-Bus
// type of T ("s" for PropString, "u" for PropUint32).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "lib/bus/error.h"
#include "lib/dbusutil/proxy/object.h"

namespace proxy {

template <class T>
class Prop {
 public:
  virtual ~Prop() = default;
  // The value, or T{} and the error.
  virtual std::pair<T, bus::MaybeErr> Get(Flags flags) = 0;
  virtual bus::MaybeErr Set(Flags flags, const T& value) = 0;
};

using PropString = Prop<std::string>;
using PropUint32 = Prop<uint32_t>;

template <class T>
class ImplProp : public Prop<T> {
 public:
  ImplProp(Implementer* impl, std::string name) : Impl(impl), Name(std::move(name)) {}

  std::pair<T, bus::MaybeErr> Get(Flags flags) override {
    T value{};
    auto err = Impl->GetObject_()->GetProperty_(flags, Impl->GetInterfaceName_(), Name, value);
    if (err) value = T{};
    return {std::move(value), std::move(err)};
  }

  bus::MaybeErr Set(Flags flags, const T& value) override {
    return Impl->GetObject_()->SetProperty_(flags, Impl->GetInterfaceName_(), Name, value);
  }

  Implementer* Impl;  // not owned; the client outlives its accessors
  std::string Name;
};

using ImplPropString = ImplProp<std::string>;
using ImplPropUint32 = ImplProp<uint32_t>;

}  // namespace proxy
