// Test helper: the smallest generated-style client, a proxy base carrying one interface.
#pragma once

#include <string>
#include <utility>

#include "lib/dbusutil/proxy/object.h"

namespace proxy::testing {

class TestClient : public ImplObject, public Implementer {
 public:
  explicit TestClient(std::string interfaceName) : interfaceName_(std::move(interfaceName)) {}
  std::string GetInterfaceName_() const override { return interfaceName_; }
  ImplObject* GetObject_() override { return this; }

 private:
  std::string interfaceName_;
};

}  // namespace proxy::testing
