// SPDX-License-Identifier: LGPL-2.1-or-later
// Typed accessors of one remote property.
//
// A generated client hands out an ImplProp for each property of its interface: the interface
// part it belongs to and the property's name, nothing else. Get and Set go to the bus through
// the proxy's GetRemoteProperty / SetRemoteProperty each time; the value sent by Set carries the
// D-Bus type of T ("s" for PropString, "u" for PropUint32). ConnectChanged reports the property's
// changes: (true, value) for a new value of type T (values of another type are ignored),
// (false, T{}) when the property is invalidated.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "hardenix/bus/error.h"
#include "hardenix/proxy/object.h"

namespace proxy {

template <class T>
class Prop {
 public:
  using ChangedCallback = std::function<void(bool hasValue, const T& value)>;

  virtual ~Prop() = default;
  // Needs the proxy's InitSignalExt. Removed only with all others, by RemoveHandler(-2/-1).
  virtual bus::MaybeErr ConnectChanged(ChangedCallback callback) = 0;
  // The value, or T{} and the error.
  virtual std::pair<T, bus::MaybeErr> Get(Flags flags) = 0;
  virtual bus::MaybeErr Set(Flags flags, const T& value) = 0;
};

using PropString = Prop<std::string>;
using PropUint32 = Prop<uint32_t>;

template <class T>
class ImplProp : public Prop<T> {
 public:
  ImplProp(InterfaceProxy* impl, std::string name) : Impl(impl), Name(std::move(name)) {}

  bus::MaybeErr ConnectChanged(typename Prop<T>::ChangedCallback callback) override {
    if (!callback) return bus::Err::Msg("nil callback");
    auto typed = [callback = std::move(callback)](bool hasValue, const bus::Variant& value) {
      if (!hasValue) return callback(false, T{});
      T typedValue{};
      if (bus::FromVariant(value, typedValue)) callback(true, typedValue);
    };
    return Impl->Proxy()->ConnectPropertyChanged(Impl->InterfaceName(), Name, std::move(typed));
  }

  std::pair<T, bus::MaybeErr> Get(Flags flags) override {
    T value{};
    auto err = Impl->Proxy()->GetRemoteProperty(flags, Impl->InterfaceName(), Name, value);
    if (err) value = T{};
    return {std::move(value), std::move(err)};
  }

  bus::MaybeErr Set(Flags flags, const T& value) override {
    return Impl->Proxy()->SetRemoteProperty(flags, Impl->InterfaceName(), Name, value);
  }

  InterfaceProxy* Impl;  // not owned; the client outlives its accessors
  std::string Name;
};

using ImplPropString = ImplProp<std::string>;
using ImplPropUint32 = ImplProp<uint32_t>;

}  // namespace proxy
