/*
 * Looks up metadata strings in JSON objects and answers "" when a level on the way is missing or
 * has the wrong type, so callers need no checks of their own but cannot tell absent from empty.
 */
#include "pkg/common/k8sclient/meta.h"

#include <nlohmann/json.hpp>

namespace taskweave::common::k8sclient {
namespace {

std::string MetaString(const Object& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return {};
  auto v = m->find(key);
  return v != m->end() && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::string Name(const Object& obj) { return MetaString(obj, "name"); }
std::string Namespace(const Object& obj) { return MetaString(obj, "namespace"); }
std::string ResourceVersion(const Object& obj) { return MetaString(obj, "resourceVersion"); }
std::string UID(const Object& obj) { return MetaString(obj, "uid"); }

std::string Label(const Object& obj, const std::string& key) {
  if (!obj.is_object() || !obj.contains("metadata")) return {};
  // On a const json, operator[] requires the key to exist, hence the contains tests before each
  // step.
  const auto& m = obj["metadata"];
  if (!m.is_object() || !m.contains("labels") || !m["labels"].is_object()) return {};
  const auto& l = m["labels"];
  auto v = l.find(key);
  return v != l.end() && v->is_string() ? v->get<std::string>() : std::string();
}

// For example "ns/lock" for a namespaced object and plain "node1" for a Node.
std::string MetaNamespaceKey(const Object& obj) {
  std::string ns = Namespace(obj);
  return ns.empty() ? Name(obj) : ns + "/" + Name(obj);
}

}  // namespace taskweave::common::k8sclient
