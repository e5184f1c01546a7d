/*
 * Keeps the election record inside a Kubernetes object and relies on the API server to settle
 * races between candidates. ObjectLock makes the requests and caches the object from the last
 * success; its two subclasses only translate between that object and a LeaderElectionRecord. A
 * caller starts with Get, uses Create when there is no object, and afterwards calls Update, which
 * builds on the cached copy. NewResourceLock pairs each lock type with its resource and record
 * format.
 */
#include "pkg/common/k8sclient/leaderelection/resourcelock.h"

#include <mutex>
#include <nlohmann/json.hpp>

namespace taskweave::common::k8sclient::leaderelection {
namespace {

using nlohmann::json;

// The mutex guards last_ alone and is not held during a request, so a slow server does not block
// other threads on it. Read and Write are called without it and work on the caller's own JSON.
class ObjectLock : public ResourceLock {
 public:
  ObjectLock(const Resource& resource, std::string ns, std::string name,
             std::shared_ptr<Client> client, std::string identity)
      : resource_(resource),
        ns_(std::move(ns)),
        name_(std::move(name)),
        client_(std::move(client)),
        identity_(std::move(identity)) {}

  Result<std::optional<LeaderElectionRecord>> Get() override {
    auto obj = client_->Get(resource_, ns_, name_);
    if (!obj) {
      // A missing object is an ordinary answer, not a failure: the empty optional tells the caller
      // to use Create.
      if (IsNotFound(obj.error())) return std::optional<LeaderElectionRecord>();
      return Fail(obj.error());
    }
    auto record = Read(*obj);
    if (!record) return Fail(record.error());
    std::lock_guard lock(mu_);
    // Cached only after the record was read successfully, so an object with an unreadable record
    // does not become the base of a later Update.
    last_ = std::move(*obj);
    return std::optional<LeaderElectionRecord>(std::move(*record));
  }

  Status Create(const LeaderElectionRecord& record) override {
    json obj = {{"metadata", {{"name", name_}, {"namespace", ns_}}}};
    Write(obj, record);
    auto created = client_->Create(resource_, ns_, obj);
    if (!created) return Fail(created.error());
    std::lock_guard lock(mu_);
    // The server's reply is kept rather than the object sent, because it carries the
    // resourceVersion that the next Update must present; no Get is needed in between.
    last_ = std::move(*created);
    return Ok();
  }

  Status Update(const LeaderElectionRecord& record) override {
    json obj;
    {
      std::lock_guard lock(mu_);
      // last_ stays null until a Get or Create has succeeded; without it there is no
      // resourceVersion to update against.
      if (last_.is_null()) return Fail("lock not initialized, call get or create first");
      // Working on a copy leaves the cache as it was when the request fails, and carries along
      // labels, data and other fields this code does not manage.
      obj = last_;
    }
    Write(obj, record);
    auto updated = client_->Update(resource_, ns_, obj);
    if (!updated) return Fail(updated.error());
    std::lock_guard lock(mu_);
    // Holds the new resourceVersion, so successive renewals can call Update again without reading
    // first.
    last_ = std::move(*updated);
    return Ok();
  }

  std::string Identity() const override { return identity_; }
  std::string Describe() const override { return ns_ + "/" + name_; }

 protected:
  virtual Result<LeaderElectionRecord> Read(const json& obj) = 0;
  // Must touch only the record's own fields, since obj may be a complete object taken from the
  // server.
  virtual void Write(json& obj, const LeaderElectionRecord& record) = 0;

 private:
  Resource resource_;
  std::string ns_, name_;
  std::shared_ptr<Client> client_;
  std::string identity_;
  std::mutex mu_;
  json last_;
};

// A missing key, a wrong type or a parent that is not an object gives "". The contains test has to
// come first: operator[] on a const json must not be used with an absent key.
std::string Str(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}
// The same tolerance for integers: absent, fractional or text values give 0.
int Int(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_number_integer() ? j[key].get<int>() : 0;
}

class LeaseLock final : public ObjectLock {
 public:
  using ObjectLock::ObjectLock;

 protected:
  Result<LeaderElectionRecord> Read(const json& obj) override {
    // A Lease without a spec reads as an empty record, that is, one with no holder.
    json spec = obj.value("spec", json::object());
    return LeaderElectionRecord{Str(spec, "holderIdentity"), Int(spec, "leaseDurationSeconds"),
                                Str(spec, "acquireTime"), Str(spec, "renewTime"),
                                Int(spec, "leaseTransitions")};
  }
  void Write(json& obj, const LeaderElectionRecord& r) override {
    // operator[] creates the spec when it is absent, as it is on the way to Create; other spec
    // fields are left alone.
    json& spec = obj["spec"];
    spec["holderIdentity"] = r.HolderIdentity;
    spec["leaseDurationSeconds"] = r.LeaseDurationSeconds;
    spec["acquireTime"] = r.AcquireTime;
    spec["renewTime"] = r.RenewTime;
    spec["leaseTransitions"] = r.LeaderTransitions;
  }
};

// Endpoints and ConfigMaps keep the record as JSON in an annotation.
class AnnotationLock final : public ObjectLock {
 public:
  using ObjectLock::ObjectLock;

 protected:
  Result<LeaderElectionRecord> Read(const json& obj) override {
    json annotations = obj.value("metadata", json::object()).value("annotations", json::object());
    std::string text = Str(annotations, kLeaderAnnotation);
    // An Endpoints or ConfigMap object that exists without the annotation counts as a lock nobody
    // holds. Get then caches it, and Update can add the annotation to it.
    if (text.empty()) return LeaderElectionRecord{};
    // With exceptions turned off, malformed text gives a discarded value, which fails the
    // is_object test just as valid JSON of another shape does.
    json r = json::parse(text, nullptr, false);
    if (!r.is_object())
      return Fail("invalid leader election record in " + std::string(kLeaderAnnotation));
    return LeaderElectionRecord{Str(r, "holderIdentity"), Int(r, "leaseDurationSeconds"),
                                Str(r, "acquireTime"), Str(r, "renewTime"),
                                Int(r, "leaderTransitions")};
  }
  void Write(json& obj, const LeaderElectionRecord& r) override {
    json record = {{"holderIdentity", r.HolderIdentity},
                   {"leaseDurationSeconds", r.LeaseDurationSeconds},
                   {"acquireTime", r.AcquireTime},
                   {"renewTime", r.RenewTime},
                   {"leaderTransitions", r.LeaderTransitions}};
    // Annotation values are strings, so the record is serialized; neighbouring annotations stay in
    // place.
    obj["metadata"]["annotations"][kLeaderAnnotation] = record.dump();
  }
};

}  // namespace

// Makes no request, so a wrong namespace or an unreachable server shows only at the first Get or
// Create. An unknown lock type is an error, with no default.
Result<std::shared_ptr<ResourceLock>> NewResourceLock(const std::string& lockType,
                                                      const std::string& ns,
                                                      const std::string& name,
                                                      std::shared_ptr<Client> client,
                                                      const std::string& identity) {
  if (lockType == kLeasesLock) {
    return std::shared_ptr<ResourceLock>(
        std::make_shared<LeaseLock>(kLeases, ns, name, std::move(client), identity));
  }
  if (lockType == kEndpointsLock) {
    return std::shared_ptr<ResourceLock>(
        std::make_shared<AnnotationLock>(kEndpoints, ns, name, std::move(client), identity));
  }
  if (lockType == kConfigMapsLock) {
    return std::shared_ptr<ResourceLock>(
        std::make_shared<AnnotationLock>(kConfigMaps, ns, name, std::move(client), identity));
  }
  return Fail("Invalid lock-type " + lockType);
}

}  // namespace taskweave::common::k8sclient::leaderelection
