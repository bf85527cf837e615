// SPDX-License-Identifier: LGPL-2.1-or-later
// Test helper: the smallest generated-style client, a proxy base carrying one interface.
#pragma once

#include <string>
#include <utility>

#include "hardenix/proxy/object.h"

namespace hardenix::proxy::testing {

class TestClient : public ObjectProxy, public InterfaceProxy {
 public:
  explicit TestClient(std::string interfaceName) : interfaceName_(std::move(interfaceName)) {}
  std::string InterfaceName() const override { return interfaceName_; }
  ObjectProxy* Proxy() override { return this; }

 private:
  std::string interfaceName_;
};

}  // namespace hardenix::proxy::testing
