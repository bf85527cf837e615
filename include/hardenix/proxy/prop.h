// SPDX-License-Identifier: LGPL-2.1-or-later
// Typed accessors of one remote property.
//
// A generated client hands out a ProxyProp for each property of its interface: the interface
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

#pragma GCC visibility push(default)

namespace hardenix::proxy {

template <class T>
class Prop {
 public:
  using ChangedCallback = std::function<void(bool hasValue, const T& value)>;

  virtual ~Prop() = default;
  // Needs the proxy's AttachSignalLoop. Removed only with all others, by RemoveHandler(-2/-1).
  virtual bus::Result<void> ConnectChanged(ChangedCallback callback) = 0;
  virtual bus::Result<T> Get(Flags flags) = 0;
  virtual bus::Result<void> Set(Flags flags, const T& value) = 0;
};

using PropString = Prop<std::string>;
using PropUint32 = Prop<uint32_t>;

template <class T>
class ProxyProp : public Prop<T> {
 public:
  // `owner` is not owned: the client outlives its accessors.
  ProxyProp(InterfaceProxy* owner, std::string name) : owner_(owner), name_(std::move(name)) {}

  bus::Result<void> ConnectChanged(typename Prop<T>::ChangedCallback callback) override {
    if (!callback) return bus::Error::Failed("no callback was given");
    auto typed = [callback = std::move(callback)](bool hasValue, const bus::Variant& value) {
      if (!hasValue) return callback(false, T{});
      T typedValue{};
      if (bus::FromVariant(value, typedValue)) callback(true, typedValue);
    };
    return owner_->Proxy()->ConnectPropertyChanged(owner_->InterfaceName(), name_,
                                                   std::move(typed));
  }

  bus::Result<T> Get(Flags flags) override {
    T value{};
    auto read = owner_->Proxy()->GetRemoteProperty(flags, owner_->InterfaceName(), name_, value);
    if (!read) return std::move(read).error();
    return value;
  }

  bus::Result<void> Set(Flags flags, const T& value) override {
    return owner_->Proxy()->SetRemoteProperty(flags, owner_->InterfaceName(), name_, value);
  }

 private:
  InterfaceProxy* owner_;
  std::string name_;
};

using ProxyPropString = ProxyProp<std::string>;
using ProxyPropUint32 = ProxyProp<uint32_t>;

}  // namespace hardenix::proxy

#pragma GCC visibility pop
