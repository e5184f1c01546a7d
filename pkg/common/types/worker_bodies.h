// Bodies of the worker manager's instance routes ("/worker/create", "/worker/delete"), the
// common HTTP status body and the small records the bus and frontend exchange about instances.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/types/json_package.h"

namespace taskweave::common::types {

using jsoncodec::Int;

// The common status body of the HTTP services.
struct HTTPResponse {
  // The create and delete replies below embed this record, which puts "code" and "message" at the
  // top level of their bodies; changing a key here changes those replies too.
  Int Code = 0;
  std::string Message;

  friend bool operator==(const HTTPResponse&, const HTTPResponse&) = default;
};
TW_JSON_RECORD(HTTPResponse, Field("code", &HTTPResponse::Code),
               Field("message", &HTTPResponse::Message))
TW_JSON_EXTERN(HTTPResponse)

struct InstanceCreationRequest {
  // Apart from the custom resources, no field here has the omit flag, so a text that was never set
  // still appears in the body as "".
  std::string LogicInstanceID;
  std::string FunctionName;
  std::string Applier;
  std::string DeployNode;
  std::string Business;
  std::string TenantID;
  std::string Version;
  std::string OwnerIP;
  std::string TraceID;
  std::string TriggerFlag;
  // Written as "versionUrn", unlike the capital endings of "tenantID" or "groupID". Readers ignore
  // letter case, but the golden fixtures compare the written spelling exactly.
  std::string VersionURN;
  // CPU and memory travel as JSON numbers here, while InstanceResource below carries them as
  // texts; the two forms do not read into each other.
  Int CPU = 0;
  Int Memory = 0;
  std::string GroupID;
  std::string StackID;
  // An empty map drops the key, whereas InstanceResource writes null for custom resources that
  // were not set.
  std::map<std::string, Int> CustomResources;

  friend bool operator==(const InstanceCreationRequest&, const InstanceCreationRequest&) = default;
};
TW_JSON_RECORD(InstanceCreationRequest,
               Field("logicInstanceID", &InstanceCreationRequest::LogicInstanceID),
               Field("functionName", &InstanceCreationRequest::FunctionName),
               Field("applier", &InstanceCreationRequest::Applier),
               Field("deployNode", &InstanceCreationRequest::DeployNode),
               Field("business", &InstanceCreationRequest::Business),
               Field("tenantID", &InstanceCreationRequest::TenantID),
               Field("version", &InstanceCreationRequest::Version),
               Field("ownerIP", &InstanceCreationRequest::OwnerIP),
               Field("traceID", &InstanceCreationRequest::TraceID),
               Field("triggerFlag", &InstanceCreationRequest::TriggerFlag),
               Field("versionUrn", &InstanceCreationRequest::VersionURN),
               Field("cpu", &InstanceCreationRequest::CPU),
               Field("memory", &InstanceCreationRequest::Memory),
               Field("groupID", &InstanceCreationRequest::GroupID),
               Field("stackID", &InstanceCreationRequest::StackID),
               Field("customResources", &InstanceCreationRequest::CustomResources, kOmitEmpty))
TW_JSON_EXTERN(InstanceCreationRequest)

struct Instance {
  std::string IP;
  std::string Port;
  std::string GrpcPort;
  // The one key of this record that disappears when empty; the others are written as "".
  std::string InstanceID;
  // The keys from here on use underscores. Matching ignores letter case but not underscores, so
  // "deployedIP" would count as an unknown key and be skipped silently.
  std::string DeployedIP;
  std::string DeployedNode;
  std::string DeployedNodeID;
  // Written as "tenant_id", while the creation and deletion requests use "tenantID"; a body in one
  // style leaves the field of the other empty.
  std::string TenantID;

  friend bool operator==(const Instance&, const Instance&) = default;
};
TW_JSON_RECORD(Instance, Field("ip", &Instance::IP), Field("port", &Instance::Port),
               Field("grpcPort", &Instance::GrpcPort),
               Field("instanceID", &Instance::InstanceID, kOmitEmpty),
               Field("deployed_ip", &Instance::DeployedIP),
               Field("deployed_node", &Instance::DeployedNode),
               Field("deployed_node_id", &Instance::DeployedNodeID),
               Field("tenant_id", &Instance::TenantID))
TW_JSON_EXTERN(Instance)

struct Worker {
  // Unset is written as null and a set but empty list as [].
  std::optional<std::vector<Instance>> Instances;
  // This key and the version's are all lower case on the wire, unlike "functionName" in the
  // requests. That matters for the exact output, not for reading.
  std::string FunctionName;
  std::string FunctionVersion;
  std::string Tenant;
  std::string Business;

  // The comparison keeps the null and [] cases apart: an unset list does not equal a set but empty
  // one.
  friend bool operator==(const Worker&, const Worker&) = default;
};
TW_JSON_RECORD(Worker, Field("instances", &Worker::Instances),
               Field("functionname", &Worker::FunctionName),
               Field("functionversion", &Worker::FunctionVersion), Field("tenant", &Worker::Tenant),
               Field("business", &Worker::Business))
TW_JSON_EXTERN(Worker)

// Reply of "/worker/create": code 150200 with worker and instance, or 150429 with both null.
struct InstanceCreationSuccessResponse {
  // Embedded rather than given a key of its own, so a default reply reads
  // {"code":0,"message":"","worker":null,"instance":null} with no nested object.
  HTTPResponse Response;
  // The type is qualified because the member takes the same name; inside the struct a plain Worker
  // would clash with the member.
  std::optional<types::Worker> Worker;
  // Unset is written as null and the key stays, so a client finds both keys whether or not an
  // instance was created.
  std::optional<types::Instance> Instance;

  friend bool operator==(const InstanceCreationSuccessResponse&,
                         const InstanceCreationSuccessResponse&) = default;
};
TW_JSON_RECORD(InstanceCreationSuccessResponse, Embed(&InstanceCreationSuccessResponse::Response),
               Field("worker", &InstanceCreationSuccessResponse::Worker),
               Field("instance", &InstanceCreationSuccessResponse::Instance))
TW_JSON_EXTERN(InstanceCreationSuccessResponse)

struct InstanceDeletionRequest {
  std::string InstanceID;
  std::string FunctionName;
  std::string FunctionVersion;
  std::string TenantID;
  // The key is "businessID" here but "business" in the creation request. These are different keys,
  // not two spellings of one, so the bodies cannot be swapped.
  std::string BusinessID;
  std::string Applier;
  // A body without this key reads as false, so a caller has to ask for force explicitly.
  bool Force = false;

  friend bool operator==(const InstanceDeletionRequest&, const InstanceDeletionRequest&) = default;
};
TW_JSON_RECORD(InstanceDeletionRequest, Field("instanceID", &InstanceDeletionRequest::InstanceID),
               Field("functionName", &InstanceDeletionRequest::FunctionName),
               Field("functionVersion", &InstanceDeletionRequest::FunctionVersion),
               Field("tenantID", &InstanceDeletionRequest::TenantID),
               Field("businessID", &InstanceDeletionRequest::BusinessID),
               Field("applier", &InstanceDeletionRequest::Applier),
               Field("force", &InstanceDeletionRequest::Force))
TW_JSON_EXTERN(InstanceDeletionRequest)

// Reply of "/worker/delete": 150200 on success, 150500 and the error text on failure.
struct InstanceDeletionResponse {
  // Embedded as in the creation reply, so the status keys and "reserved" sit side by side.
  HTTPResponse Response;
  // Written even when false, so a client can tell a kept instance from a deleted one by the value
  // and need not test whether the key exists.
  bool Reserved = false;  // the instance was kept (reserved and not forced)

  friend bool operator==(const InstanceDeletionResponse&,
                         const InstanceDeletionResponse&) = default;
};
TW_JSON_RECORD(InstanceDeletionResponse, Embed(&InstanceDeletionResponse::Response),
               Field("reserved", &InstanceDeletionResponse::Reserved))
TW_JSON_EXTERN(InstanceDeletionResponse)

// Answer to an instance status query.
struct InstanceInfo {
  // Both keys of this record start with a capital, unlike those of the other bodies here, and are
  // written that way.
  std::string InstanceID;
  std::string Status;  // the status name, or "Unknown"

  friend bool operator==(const InstanceInfo&, const InstanceInfo&) = default;
};
TW_JSON_RECORD(InstanceInfo, Field("InstanceID", &InstanceInfo::InstanceID),
               Field("Status", &InstanceInfo::Status))
TW_JSON_EXTERN(InstanceInfo)

// The resources of one instance as decimal texts.
struct InstanceResource {
  // A text has a state that a number lacks: "" for a value never set is distinct from "0".
  std::string CPU;
  std::string Memory;
  // The optional makes an unset map come out as null, since this key is not dropped: a default
  // record prints as {"cpu":"","memory":"","customresources":null}.
  std::optional<std::map<std::string, Int>> CustomResources;

  friend bool operator==(const InstanceResource&, const InstanceResource&) = default;
};
TW_JSON_RECORD(InstanceResource, Field("cpu", &InstanceResource::CPU),
               Field("memory", &InstanceResource::Memory),
               Field("customresources", &InstanceResource::CustomResources))
TW_JSON_EXTERN(InstanceResource)

}  // namespace taskweave::common::types
