// Readers of an object's metadata. Objects are JSON trees (nlohmann::json), so fields this
// code does not know survive a read-modify-update.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace taskweave::common::k8sclient {

using Object = nlohmann::json;

// metadata.name, metadata.namespace, metadata.resourceVersion, metadata.uid; "" when absent.
std::string Name(const Object& obj);
std::string Namespace(const Object& obj);
std::string ResourceVersion(const Object& obj);
std::string UID(const Object& obj);
// metadata.labels[key]; "" when absent.
std::string Label(const Object& obj, const std::string& key);
// "namespace/name", or "name" for an object without a namespace.
std::string MetaNamespaceKey(const Object& obj);

}  // namespace taskweave::common::k8sclient
