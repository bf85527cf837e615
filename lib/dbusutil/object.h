// SPDX-License-Identifier: LGPL-2.1-or-later
// An exported object: one object path with the implementers that serve interfaces there.
//
// Export serves, at the path, each implementer's bus methods under its interface name (in list
// order), then org.freedesktop.DBus.Introspectable and org.freedesktop.DBus.Properties answered
// by this object. StopExport withdraws them again; the same object can be exported again.
// Neither rolls back: a step that fails leaves the steps before it in place.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dbusutil/interface_description.h"
#include "hardenix/bus/connection.h"
#include "hardenix/dbusutil/implementer.h"

namespace hardenix::dbusutil {

class Service;

// Defined by the properties module: one property of one exported object (properties.h), and
// the pending change announcements of an implementer (prop_changes.h).
struct BoundProperty;
struct PropChanges;
using BoundProperties = std::map<std::string, std::shared_ptr<BoundProperty>>;

// One interface served at one ServerObject: the implementing object, the properties bound to
// it and its pending change announcements.
struct ServedInterface {
  Implementer* core = nullptr;  // not owned
  BoundProperties props;
  std::shared_ptr<PropChanges> propChanges;
  // Keeps `core` alive as long as this record, when the framework owns it (exported.h).
  std::shared_ptr<const Implementer> owner;
};

class ServerObject : public std::enable_shared_from_this<ServerObject> {
 public:
  ServerObject(Service& service, std::string path,
               std::vector<std::shared_ptr<ServedInterface>> implementers)
      : service(service), path(std::move(path)), implementers(std::move(implementers)) {}

  const std::string& Path() const { return path; }
  bus::Result<void> Export();
  bus::Result<void> StopExport();

  // The implementer serving `interfaceName`, searched in list order; null when none.
  std::shared_ptr<ServedInterface> servedInterface(const std::string& interfaceName) const;

  // org.freedesktop.DBus.Introspectable.Introspect: the introspection document.
  bus::Result<std::string> introspectableIntrospect();
  // The document, built on first use and again only after objects were exported or withdrawn
  // (the interfaces are fixed; the child list may change).
  std::string introspectDocument();
  // This object's interface descriptions followed by the standard ones.
  std::vector<IntrospectInterface> getInterfaces() const;
  // The first path element below this path of every other exported path, each once.
  std::vector<std::string> getChildren() const;

  // Callbacks of the property `name` of `core`'s interface (properties.cpp). A read or write
  // callback replaces the previous one; change callbacks accumulate.
  bus::Result<void> SetReadCallback(Implementer& core, const std::string& name,
                                    PropertyReadCallback cb);
  bus::Result<void> SetWriteCallback(Implementer& core, const std::string& name,
                                     PropertyWriteCallback cb);
  bus::Result<void> ConnectChanged(Implementer& core, const std::string& name,
                                   PropertyChangedCallback cb);

  // org.freedesktop.DBus.Properties (properties.cpp).
  bus::Result<bus::Variant> propertiesGet(const bus::Sender& sender,
                                          const std::string& interfaceName,
                                          const std::string& propertyName);
  bus::Result<std::map<std::string, bus::Variant>> propertiesGetAll(
      const bus::Sender& sender, const std::string& interfaceName);
  bus::Result<void> propertiesSet(const bus::Sender& sender, const std::string& interfaceName,
                                  const std::string& propertyName, const bus::Variant& value);
  // Set's first look, before its value is decoded: the errors of a Set of a property that
  // does not exist or cannot be written, in Set's order.
  bus::Result<void> propertiesSetScreen(const std::string& interfaceName,
                                        const std::string& propertyName);

 private:
  bus::MethodTable methodTable(ServedInterface& record);
  bus::MethodTable introspectableTable();
  bus::MethodTable propertiesTable();
  // The record serving `interfaceName` and its property `name`, or the Properties error.
  struct Found {
    std::shared_ptr<ServedInterface> record;
    BoundProperty* prop = nullptr;
  };
  bus::Result<Found> findProperty(const std::string& interfaceName, const std::string& name) const;
  // The same for a property that Set may write, with its description.
  struct Settable {
    std::shared_ptr<ServedInterface> record;
    BoundProperty* prop = nullptr;
    const PropertyDescription* decl = nullptr;
  };
  bus::Result<Settable> findSettable(const std::string& interfaceName,
                                     const std::string& name) const;

  Service& service;
  std::string path;
  std::vector<std::shared_ptr<ServedInterface>> implementers;
  std::mutex introspectMu;
  std::optional<std::string> introspectDoc;  // guarded by introspectMu
  uint64_t introspectDocVersion = 0;         // the service's objMapVersion it was built at
};

// Name -> handler of `methods`, filled in list order (a later entry replaces an earlier one of
// the same name).
bus::MethodTable MethodTableOf(const ExportedMethods& methods);

// Hook of the properties module (properties.cpp): the property table of a new implementer
// record.
BoundProperties bindProperties(ServedInterface& record, const InterfaceDescription& description,
                               Implementer& core, Service& service, const std::string& path);

}  // namespace hardenix::dbusutil
