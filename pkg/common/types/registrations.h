// Registrations kept in etcd: a bus or an instance (InnerInstanceData) and a worker agent
// (InnerWorkerData).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/types/json_package.h"

namespace taskweave::common::types {

using jsoncodec::Int;

// One registration record for both a bus and an instance. Address, status and peer port are
// written even when empty; the members from GrpcPort on are marked kOmitEmpty, so each kind of
// registration shows just the ones it fills.
struct InnerInstanceData {
  std::string IP;
  // Ports are strings here, so "080" and "80" compare as different values.
  std::string Port;
  std::string Status;
  std::string P2pPort;
  std::string GrpcPort;
  std::string NodeIP;
  std::string NodePort;
  std::string NodeName;
  std::string NodeID;
  std::string Applier;
  std::string OwnerIP;
  std::string FunctionSignature;
  // Marked kOmitEmpty, so false is left out of the JSON; a reader cannot tell an explicit false
  // from a missing key.
  bool Reserved = false;
  // Zero is left out of the JSON as well, so a missing "cpu" or "memory" reads back as the default
  // 0.
  Int CPU = 0;
  Int Memory = 0;
  std::string GroupID;
  std::string StackID;
  // A plain map, unlike the optional one in InnerWorkerData: here no custom resources and an empty
  // set of them are the same value, and the key is dropped for both.
  std::map<std::string, Int> CustomResources;

  friend bool operator==(const InnerInstanceData&, const InnerInstanceData&) = default;
};
TW_JSON_RECORD(InnerInstanceData, Field("ip", &InnerInstanceData::IP),
               Field("port", &InnerInstanceData::Port), Field("status", &InnerInstanceData::Status),
               Field("p2pPort", &InnerInstanceData::P2pPort),
               Field("grpcPort", &InnerInstanceData::GrpcPort, kOmitEmpty),
               Field("nodeIP", &InnerInstanceData::NodeIP, kOmitEmpty),
               Field("nodePort", &InnerInstanceData::NodePort, kOmitEmpty),
               Field("nodeName", &InnerInstanceData::NodeName, kOmitEmpty),
               Field("nodeID", &InnerInstanceData::NodeID, kOmitEmpty),
               Field("applier", &InnerInstanceData::Applier, kOmitEmpty),
               Field("ownerIP", &InnerInstanceData::OwnerIP, kOmitEmpty),
               Field("functionSignature", &InnerInstanceData::FunctionSignature, kOmitEmpty),
               Field("reserved", &InnerInstanceData::Reserved, kOmitEmpty),
               Field("cpu", &InnerInstanceData::CPU, kOmitEmpty),
               Field("memory", &InnerInstanceData::Memory, kOmitEmpty),
               Field("groupID", &InnerInstanceData::GroupID, kOmitEmpty),
               Field("stackID", &InnerInstanceData::StackID, kOmitEmpty),
               Field("customResources", &InnerInstanceData::CustomResources, kOmitEmpty))
TW_JSON_EXTERN(InnerInstanceData)

// The JSON form of a worker registration, field for field. No member is left out when empty:
// a worker without custom resources has "allocatableCustomResource": null.
struct InnerWorkerData {
  std::string IP;
  std::string Port;
  std::string NodeIP;
  std::string P2pPort;
  std::string NodeName;
  std::string NodeID;
  std::string WorkerAgentID;
  // 64-bit integers, as in the registration message.
  std::int64_t AllocatableCPU = 0;
  // Starts at 0 and is written even then, so a reader sees an explicit zero where
  // InnerInstanceData would drop the key.
  std::int64_t AllocatableMemory = 0;
  // Absent and present but empty are different values: the first is written as null, and
  // operator== keeps the two apart.
  std::optional<std::map<std::string, std::int64_t>> AllocatableCustomResource;

  friend bool operator==(const InnerWorkerData&, const InnerWorkerData&) = default;
};
// No field here takes kOmitEmpty; adding it to one would drop a key that readers now find in every
// record.
TW_JSON_RECORD(InnerWorkerData, Field("ip", &InnerWorkerData::IP),
               Field("port", &InnerWorkerData::Port), Field("nodeIP", &InnerWorkerData::NodeIP),
               Field("p2pPort", &InnerWorkerData::P2pPort),
               Field("nodeName", &InnerWorkerData::NodeName),
               Field("nodeID", &InnerWorkerData::NodeID),
               Field("workerAgentID", &InnerWorkerData::WorkerAgentID),
               Field("allocatableCPU", &InnerWorkerData::AllocatableCPU),
               Field("allocatableMemory", &InnerWorkerData::AllocatableMemory),
               Field("allocatableCustomResource", &InnerWorkerData::AllocatableCustomResource))
TW_JSON_EXTERN(InnerWorkerData)

}  // namespace taskweave::common::types
