// Checks the registered schemas against the wire contract: file names and packages, imports,
// service method paths, message inventories and the fields whose numbers, types or names are
// easy to get wrong. Links every schema and reads only the process-wide descriptor pool, so it
// also proves that each file registers at start.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace gp = google::protobuf;

// The generated pool holds the descriptors of the schemas linked into this binary, and it lives as
// long as the process, so the raw descriptor pointers taken from it in these tests need no
// release. A lookup for an unknown name gives null instead of failing, which is why a lookup is
// usually followed by ASSERT_NE before its result is used.
const gp::DescriptorPool& Pool() { return *gp::DescriptorPool::generated_pool(); }

// One expected row for a schema: the name it registers under, its proto package and its direct
// imports. The imports are compared as a vector, so they must be listed in the order of the import
// statements, not sorted.
struct FileCase {
  const char* name;
  const char* package;
  std::vector<std::string> imports;
};

// Several schemas share a package (four declare "scheduler"), so the package cannot identify a
// schema and the lookup goes by file name. The name must match exactly: it is the path given to
// protoc at generation, so generating from a different root would register "dir/common.proto" and
// make the lookup of "common.proto" return null.
TEST(Schema, EveryFileRegistersUnderItsBareNameWithItsPackageAndImports) {
  const std::vector<FileCase> cases = {
      {"common.proto", "common", {}},
      {"core_service.proto", "core_service", {"common.proto"}},
      {"runtime_rpc.proto", "runtime_rpc", {"core_service.proto", "runtime_service.proto"}},
      {"runtime_service.proto", "runtime_service", {"common.proto"}},
      {"bus_service.proto", "bus_service", {"common.proto"}},
      {"inner_service.proto",
       "inner_service",
       {"common.proto", "core_service.proto", "bus_service.proto"}},
      {"bus.proto", "", {}},
      {"invoke.proto", "invoke", {}},
      {"scheduler_common.proto", "scheduler", {"common.proto", "core_service.proto"}},
      {"localscheduler_service.proto", "scheduler", {"scheduler_common.proto"}},
      {"worker_agent_service.proto", "schedule", {"core_service.proto"}},
      {"domainscheduler_service.proto", "scheduler", {"scheduler_common.proto"}},
      {"globalscheduler_service.proto", "scheduler", {}},
      {"specialize.proto", "specialize", {}},
      {"rpc.proto", "faas.worker.pb", {}},
      {"stateful_event.proto", "faas.worker.pb", {}},
  };
  // Guards the table itself: a row deleted by accident would otherwise just shrink the coverage
  // without a failure. Adding a schema means adding its row and raising this number.
  ASSERT_EQ(cases.size(), 16u);
  for (const auto& c : cases) {
    // The loop body is shared by sixteen rows, so the trace adds the schema's name to a failure
    // message; without it the report would show just the line of the check.
    SCOPED_TRACE(c.name);
    const gp::FileDescriptor* file = Pool().FindFileByName(c.name);
    // ASSERT leaves the test function at once, so the dereferences below are not reached with
    // null. The rows after a failed one are then not checked in that run, while the EXPECT checks
    // below let the loop go on.
    ASSERT_NE(file, nullptr);
    // Proto3 is what the presence check in FieldsKeepTheirNumbersNamesAndTypes relies on: there,
    // plain scalars do not track whether they were set.
    EXPECT_EQ(file->syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->package(), c.package);
    std::vector<std::string> imports;
    // Walks the direct dependencies, not the transitive ones. For example,
    // localscheduler_service.proto lists just scheduler_common.proto, although that one in turn
    // imports common.proto and core_service.proto.
    for (int i = 0; i < file->dependency_count(); ++i) {
      imports.push_back(file->dependency(i)->name());
    }
    // Vector equality catches an added, dropped or reordered import. For inner_service.proto the
    // result must be common, core_service, bus_service in exactly that order.
    EXPECT_EQ(imports, c.imports);
  }
}

// These options decide the package and class names of the Java code generated from the same
// schemas, so changing one breaks Java code that refers to those classes, even though the bytes on
// the wire stay the same.
TEST(Schema, RuntimeSideFilesCarryTheirJavaOptions) {
  // The options are compared as read through their accessors. An option that the schema does not
  // set reads as its default, so a row with a default value cannot tell an unset option from one
  // set explicitly to that default.
  struct Case {
    const char* file;
    const char* javaPackage;
    const char* outerClass;
    bool multipleFiles;
  };
  const Case cases[] = {
      {"invoke.proto", "com.tolvane.zd.msgstruct", "Invoke", false},
      {"specialize.proto", "com.tolvane.zd.runtime.rpc.generate", "", true},
      {"rpc.proto", "com.tolvane.zd.runtime.rpc.generate", "", true},
      {"stateful_event.proto", "com.tolvane.zd.runtime.rpc.generate", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const gp::FileDescriptor* file = Pool().FindFileByName(c.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->options().java_package(), c.javaPackage);
    EXPECT_EQ(file->options().java_outer_classname(), c.outerClass);
    // With multiple files on, protoc writes the top-level Java messages as classes of their own;
    // with it off, as for invoke.proto, they are nested in the outer class, here "Invoke".
    // Flipping the flag therefore renames the Java types.
    EXPECT_EQ(file->options().java_multiple_files(), c.multipleFiles);
  }
}

// Expected service with the schema that declares it. The full name includes the proto package,
// which need not match the schema's name: worker_agent_service.proto declares its service in
// package "schedule", while the scheduler services live in "scheduler".
struct ServiceCase {
  const char* file;
  const char* fullName;
  std::vector<std::string> paths;  // in declaration order
};

// The path is what a gRPC client puts in its request to choose the method, so renaming a package,
// service or method cuts off peers built from the former schema. The order is pinned as well,
// because method indexes in the descriptor follow the declaration order.
TEST(Schema, ServicesExposeTheirMethodsOnTheFullPathsInOrder) {
  const std::vector<ServiceCase> cases = {
      {"core_service.proto",
       "core_service.CoreService",
       {"/core_service.CoreService/Create", "/core_service.CoreService/Invoke",
        "/core_service.CoreService/Terminate", "/core_service.CoreService/Exit",
        "/core_service.CoreService/SaveState", "/core_service.CoreService/LoadState",
        "/core_service.CoreService/Kill"}},
      {"runtime_rpc.proto", "runtime_rpc.RuntimeRPC", {"/runtime_rpc.RuntimeRPC/MessageStream"}},
      {"runtime_service.proto",
       "runtime_service.RuntimeService",
       {"/runtime_service.RuntimeService/Call", "/runtime_service.RuntimeService/NotifyResult",
        "/runtime_service.RuntimeService/Checkpoint", "/runtime_service.RuntimeService/Recover",
        "/runtime_service.RuntimeService/GracefulExit", "/runtime_service.RuntimeService/Shutdown",
        "/runtime_service.RuntimeService/Heartbeat", "/runtime_service.RuntimeService/Signal"}},
      {"bus_service.proto",
       "bus_service.BusService",
       {"/bus_service.BusService/DiscoverFrontend", "/bus_service.BusService/QueryInstance",
        "/bus_service.BusService/DiscoverDriver"}},
      {"inner_service.proto",
       "inner_service.InnerService",
       {"/inner_service.InnerService/ForwardRecover", "/inner_service.InnerService/NotifyResult",
        "/inner_service.InnerService/ForwardKill", "/inner_service.InnerService/ForwardCallResult",
        "/inner_service.InnerService/ForwardInvoke", "/inner_service.InnerService/QueryInstance"}},
      {"localscheduler_service.proto",
       "scheduler.LocalSchedulerService",
       {"/scheduler.LocalSchedulerService/ForwardSchedule",
        "/scheduler.LocalSchedulerService/PullMetrics",
        "/scheduler.LocalSchedulerService/NotifyLocalScheduler",
        "/scheduler.LocalSchedulerService/RegisterWorker",
        "/scheduler.LocalSchedulerService/UnregisterWorker"}},
      {"worker_agent_service.proto",
       "schedule.WorkerAgentService",
       {"/schedule.WorkerAgentService/DeployInstance", "/schedule.WorkerAgentService/KillInstance",
        "/schedule.WorkerAgentService/GetMetrics",
        "/schedule.WorkerAgentService/QueryRuntimeException"}},
      {"domainscheduler_service.proto",
       "scheduler.DomainSchedulerService",
       {"/scheduler.DomainSchedulerService/ForwardSchedule",
        "/scheduler.DomainSchedulerService/PullMetrics",
        "/scheduler.DomainSchedulerService/QuerySchedulersMetrics",
        "/scheduler.DomainSchedulerService/NotifySchedulerLineage",
        "/scheduler.DomainSchedulerService/GetNodesResource",
        "/scheduler.DomainSchedulerService/ReBalance"}},
      {"globalscheduler_service.proto",
       "scheduler.GlobalSchedulerService",
       {"/scheduler.GlobalSchedulerService/RegisterLocalScheduler",
        "/scheduler.GlobalSchedulerService/RegisterDomainScheduler"}},
      {"specialize.proto", "specialize.Specialize", {"/specialize.Specialize/InitRuntime"}},
  };
  // Counts rows that got through the loop. A service that cannot be found ends the test at the
  // ASSERT below, so the final comparison with ten mainly guards against a row being dropped from
  // the table.
  int services = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fullName);
    const gp::ServiceDescriptor* svc = Pool().FindServiceByName(c.fullName);
    ASSERT_NE(svc, nullptr);
    // The lookup by full name succeeds wherever the service is declared. This check ties it to its
    // schema, so moving a service between two schemas of the same package, such as the "scheduler"
    // ones, is noticed.
    EXPECT_EQ(svc->file()->name(), c.file);
    std::vector<std::string> paths;
    for (int i = 0; i < svc->method_count(); ++i) {
      const gp::MethodDescriptor* m = svc->method(i);
      // Builds the path in gRPC's form, a slash, the full service name, a slash and the bare
      // method name. For package "core_service", service "CoreService" and method "Create" this
      // gives "/core_service.CoreService/Create".
      paths.push_back("/" + svc->full_name() + "/" + m->name());
      // Only the runtime stream streams, and it does so both ways.
      const bool stream = svc->full_name() == "runtime_rpc.RuntimeRPC";
      EXPECT_EQ(m->client_streaming(), stream) << m->name();
      EXPECT_EQ(m->server_streaming(), stream) << m->name();
    }
    EXPECT_EQ(paths, c.paths);
    ++services;
  }
  // No other file declares a service.
  for (const char* file : {"common.proto", "bus.proto", "invoke.proto", "scheduler_common.proto",
                           "rpc.proto", "stateful_event.proto"}) {
    EXPECT_EQ(Pool().FindFileByName(file)->service_count(), 0) << file;
  }
  // The ten services found here and the six schemas checked just above to declare none account for
  // the sixteen schemas of the registration test. A new service needs a row in the table and a new
  // total.
  EXPECT_EQ(services, 10);
}

// Pins the request and response types of selected methods, chosen where similar names make a
// mix-up easy. NotifyResult exists in two services, each with the NotifyRequest of its own
// package, while InnerService.QueryInstance reuses the messages of bus_service instead of
// declaring its own.
TEST(Schema, MethodsTakeAndAnswerTheirMessages) {
  struct Case {
    // Descriptor names use dots throughout, as in "core_service.CoreService.SaveState"; the slash
    // form of the request path would not be found in the pool.
    const char* method;  // full name
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"core_service.CoreService.SaveState", "core_service.StateSaveRequest",
       "core_service.StateSaveResponse"},
      {"core_service.CoreService.LoadState", "core_service.StateLoadRequest",
       "core_service.StateLoadResponse"},
      {"inner_service.InnerService.QueryInstance", "bus_service.QueryInstanceRequest",
       "bus_service.QueryInstanceResponse"},
      {"inner_service.InnerService.NotifyResult", "inner_service.NotifyRequest",
       "inner_service.NotifyResponse"},
      {"runtime_service.RuntimeService.NotifyResult", "runtime_service.NotifyRequest",
       "runtime_service.NotifyResponse"},
      {"schedule.WorkerAgentService.GetMetrics", "schedule.GetWorkerMetricsRequest",
       "schedule.GetWorkerMetricsResponse"},
      {"schedule.WorkerAgentService.QueryRuntimeException", "schedule.QueryExceptionRequest",
       "schedule.Exception"},
      {"scheduler.LocalSchedulerService.ForwardSchedule", "scheduler.ForwardScheduleRequest",
       "scheduler.ForwardScheduleResponse"},
      {"scheduler.DomainSchedulerService.PullMetrics", "scheduler.PullMetricsRequest",
       "scheduler.PullMetricsResponse"},
      {"runtime_rpc.RuntimeRPC.MessageStream", "runtime_rpc.StreamingMessage",
       "runtime_rpc.StreamingMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const gp::MethodDescriptor* m = Pool().FindMethodByName(c.method);
    ASSERT_NE(m, nullptr);
    // Full names are compared because bare ones would let the wrong type pass: "NotifyRequest"
    // exists in both inner_service and runtime_service.
    EXPECT_EQ(m->input_type()->full_name(), c.input);
    EXPECT_EQ(m->output_type()->full_name(), c.output);
  }
}

// "string", "repeated string", "map<string, float>", "core_service.CreateRequest", ...
std::string TypeText(const gp::FieldDescriptor* f) {
  // Names the element type and ignores whether the field is repeated, so the same helper serves
  // plain fields, list elements and the key and value of a map. The callers below add the
  // "repeated " prefix or the map brackets.
  auto scalar = [](const gp::FieldDescriptor* d) -> std::string {
    // Messages and enums need their own branches because type_name() gives just the kind,
    // "message" or "enum", for them. Returning the full name lets a row tell common.ErrorCode from
    // another enum.
    switch (d->type()) {
      case gp::FieldDescriptor::TYPE_MESSAGE:
        return d->message_type()->full_name();
      case gp::FieldDescriptor::TYPE_ENUM:
        return d->enum_type()->full_name();
      default:
        // For built-in types this yields the schema keyword, such as "uint64" or "bytes", so int32
        // and uint32 stay distinct even though both travel as varints.
        return d->type_name();
    }
  };
  // This test must come before the repeated one. A map field is stored as a repeated message field
  // whose type is a synthesized entry message, so falling through would print "repeated " and the
  // entry's name instead of the map's key and value types.
  if (f->is_map()) {
    const gp::Descriptor* entry = f->message_type();
    // A map entry has exactly two fields, the key at index 0 and the value at index 1. For
    // SchedulingOptions.affinity that gives "string" and "core_service.AffinityType", joined as
    // "map<string, core_service.AffinityType>".
    return "map<" + scalar(entry->field(0)) + ", " + scalar(entry->field(1)) + ">";
  }
  return (f->is_repeated() ? "repeated " : "") + scalar(f);
}

// One pinned field. The type is written in the notation that TypeText produces and is compared as
// text, so the spacing counts: "map<string, float>" needs the blank after the comma.
struct FieldCase {
  const char* message;
  int number;
  const char* name;
  const char* type;
};

// The spelling in the rows is deliberate data, not a style to tidy up: ForwardScheduleRequest has
// "ConfirmedMetrics" where ForwardScheduleResponse has "confirmedMetrics". Binary encoding depends
// on the number and type, while generated accessors and JSON depend on the name, so a change to
// one of the three can break a peer.
TEST(Schema, FieldsKeepTheirNumbersNamesAndTypes) {
  const FieldCase cases[] = {
      {"common.Arg", 1, "type", "common.Arg.ArgType"},
      {"common.Arg", 2, "value", "bytes"},
      {"common.Arg", 3, "nested_refs", "repeated string"},
      {"core_service.SchedulingOptions", 2, "resources", "map<string, float>"},
      {"core_service.SchedulingOptions", 4, "affinity", "map<string, core_service.AffinityType>"},
      {"core_service.CreateRequest", 3, "schedulingOps", "core_service.SchedulingOptions"},
      {"core_service.CreateRequest", 7, "designatedInstanceID", "string"},
      {"core_service.CreateRequest", 8, "createOptions", "map<string, string>"},
      {"core_service.InvokeRequest", 6, "returnObjectIDs", "repeated string"},
      {"core_service.CallResult", 1, "code", "common.ErrorCode"},
      {"core_service.KillRequest", 2, "signal", "int32"},
      {"core_service.KillRequest", 3, "payload", "bytes"},
      {"runtime_rpc.StreamingMessage", 1, "messageID", "string"},
      {"runtime_rpc.StreamingMessage", 14, "callResultReq", "core_service.CallResult"},
      {"runtime_rpc.StreamingMessage", 16, "callReq", "runtime_service.CallRequest"},
      {"runtime_rpc.StreamingMessage", 29, "heartbeatRsp", "runtime_service.HeartbeatResponse"},
      {"runtime_service.CallRequest", 5, "isCreate", "bool"},
      {"runtime_service.CallRequest", 9, "createOptions", "map<string, string>"},
      {"runtime_service.ShutdownRequest", 1, "gracePeriodSecond", "uint64"},
      {"runtime_service.GracefulExitRequest", 1, "gracePeriodSecond", "uint64"},
      {"runtime_service.SignalRequest", 1, "signal", "int32"},
      {"inner_service.NotifyRequest", 2, "code", "common.ErrorCode"},
      {"inner_service.ForwardKillRequest", 1, "req", "core_service.KillRequest"},
      {"inner_service.ForwardCallResultRequest", 1, "req", "core_service.CallResult"},
      {"inner_service.ForwardInvokeRequest", 1, "req", "core_service.InvokeRequest"},
      {"bus_service.QueryInstanceResponse", 3, "status", "string"},
      {"FunctionProperty", 7, "futureID", "string"},
      {"CallRequest", 3, "RequestID", "uint64"},
      {"CallRequest", 8, "AffinityInfoPb", "AffinityInfoPb"},
      {"CallRequest", 9, "groupInfo", "GroupInfo"},
      {"CallRequest", 10, "ResourceMetaData", "map<string, float>"},
      {"CallResponse", 1, "ErrorCode", "uint32"},
      {"Message", 1, "type", "Message.MessageType"},
      {"Message", 3, "callMessage", "Message.CallMessage"},
      {"Message", 10, "checkpointResponse", "Message.CheckpointResponse"},
      {"Message.CancelMessage", 2, "RequestID", "uint64"},
      {"Message.GroupResponse", 2, "errorCode", "uint32"},
      {"AffinityRequestPb", 1, "ObjectIDs", "repeated string"},
      {"invoke.RequestPb", 3, "payload", "string"},
      {"invoke.RequestPb", 9, "requestAttributes", "map<string, int32>"},
      {"invoke.RequestPb", 10, "resourceMetaData", "map<string, float>"},
      {"invoke.RequestPb", 11, "affinityRequestPb", "invoke.AffinityRequestPb"},
      {"invoke.AffinityRequestPb", 1, "objectIDs", "repeated string"},
      {"invoke.ResponsePb", 1, "code", "int32"},
      {"scheduler.ForwardScheduleRequest", 1, "CreateReq", "core_service.CreateRequest"},
      {"scheduler.ForwardScheduleRequest", 4, "ConfirmedMetrics", "scheduler.SchedulerMetrics"},
      {"scheduler.ForwardScheduleRequest", 6, "WakeUp", "bool"},
      {"scheduler.ForwardScheduleResponse", 1, "code", "common.ErrorCode"},
      {"scheduler.ForwardScheduleResponse", 5, "confirmedMetrics", "scheduler.SchedulerMetrics"},
      {"scheduler.ResourceCapacity", 1, "Total", "float"},
      {"scheduler.ResourceCapacity", 4, "PreAllocated", "float"},
      {"scheduler.SchedulerMetrics", 2, "resources", "map<string, scheduler.ResourceCapacity>"},
      {"scheduler.SchedulerMetrics", 3, "labelMap", "map<string, int32>"},
      {"scheduler.RegisterWorkerRequest", 1, "IP", "string"},
      {"scheduler.RegisterWorkerRequest", 4, "P2pPort", "string"},
      {"scheduler.RegisterWorkerRequest", 8, "AllocatableCPU", "int64"},
      {"scheduler.RegisterWorkerRequest", 10, "AllocatableCustomResource", "map<string, int64>"},
      {"scheduler.NotifyLocalSchedulerRequest", 1, "Address", "string"},
      {"scheduler.QuerySchedulersMetricsResponse", 2, "subdomainSchedulers",
       "map<string, scheduler.SchedulerMetrics>"},
      {"scheduler.NotifySchedulerLineageRequest", 1, "operationType",
       "scheduler.NotifySchedulerLineageRequest.type"},
      {"scheduler.NotifySchedulerLineageRequest", 2, "Address", "string"},
      {"scheduler.ReBalanceRequest", 2, "resource", "map<string, float>"},
      {"scheduler.RegisterLocalSchedulerResponse", 2, "leaderAddress", "string"},
      {"scheduler.RegisterDomainSchedulerResponse", 2, "members",
       "repeated scheduler.RegisterDomainSchedulerResponse.member"},
      {"schedule.DeployInstanceRequest", 6, "Timeout", "int64"},
      {"schedule.DeployInstanceRequest", 13, "ResourceMetadata", "schedule.ResourceMetaData"},
      {"schedule.DeployInstanceRequest", 19, "labels", "repeated string"},
      {"schedule.DeployInstanceRequest", 20, "affinity", "map<string, core_service.AffinityType>"},
      {"schedule.DeployInstanceRequest", 22, "TraceID", "string"},
      {"schedule.ResourceMetaData", 3, "CustomResource", "map<string, float>"},
      {"schedule.FuncMountConfig", 1, "UserID", "int32"},
      {"schedule.KillInstanceRequest", 6, "ResourceMetaData", "schedule.ResourceMetaData"},
      {"schedule.KillInstanceRequest", 7, "Labels", "repeated string"},
      {"schedule.MetricsData", 2, "Inuse", "float"},
      {"schedule.GetWorkerMetricsResponse", 2, "FunctionResources",
       "map<string, schedule.FunctionMetrics>"},
      {"schedule.Exception", 1, "body", "string"},
      {"specialize.InitRequest", 3, "envs", "map<string, string>"},
      {"specialize.InitRequest", 4, "storageInfo", "repeated string"},
      {"specialize.InitResponse", 1, "code", "int32"},
      {"faas.worker.pb.Metrics", 1, "duration", "uint64"},
      {"faas.worker.pb.CallRequest", 8, "timeout", "int32"},
      {"faas.worker.pb.CallRequest", 11, "increasedConcurrentNum", "int32"},
      {"faas.worker.pb.InvokeResponse", 1, "result", "bytes"},
      {"faas.worker.pb.InvokeResponse", 2, "error", "faas.worker.pb.Error"},
      {"faas.worker.pb.CheckpointResponse", 1, "error", "faas.worker.pb.Error"},
      {"faas.worker.pb.CheckpointResponse", 2, "result", "bytes"},
      {"faas.worker.pb.FunctionLog", 6, "with", "map<string, string>"},
      {"faas.worker.pb.StatefulEvent", 4, "property", "string"},
      {"faas.worker.pb.StatefulResult", 2, "state", "faas.worker.pb.State"},
  };
  for (const auto& c : cases) {
    // A message has several rows, so the trace joins the message with the field, for example
    // "common.Arg.value", to point at a single one.
    SCOPED_TRACE(std::string(c.message) + "." + c.name);
    const gp::Descriptor* msg = Pool().FindMessageTypeByName(c.message);
    ASSERT_NE(msg, nullptr);
    // Looks the field up by number and then compares the name, because the number is what
    // identifies a field on the wire. If two fields swapped numbers, a lookup by name would still
    // succeed; here the name comparison fails.
    const gp::FieldDescriptor* f = msg->FindFieldByNumber(c.number);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), c.name);
    EXPECT_EQ(TypeText(f), c.type);
    // Ties presence to the field's shape: true for a singular message, false for scalars, lists
    // and maps. CreateRequest.schedulingOps gives true; createOptions has a message type too, its
    // map entry, but is repeated and gives false. A scalar marked optional or moved into a oneof
    // would gain presence, and with it different generated accessors, and fail here.
    EXPECT_EQ(f->has_presence(), f->message_type() != nullptr && !f->is_repeated());
  }
}

// Keeps the gaps in the numbering open. Closing one by renumbering, or giving the number to a new
// field, would make peers with a different schema read the bytes under the wrong field. In
// invoke.RequestPb, for instance, 8 stays free while 9, 10 and 11 are pinned in the field table
// above.
TEST(Schema, UnusedFieldNumbersStayUnused) {
  const std::pair<const char*, int> gaps[] = {
      {"FunctionProperty", 6},
      {"invoke.RequestPb", 8},
      {"scheduler.RegisterLocalSchedulerResponse", 1},
      {"faas.worker.pb.StatefulEvent", 3},
      {"faas.worker.pb.StatefulResult", 3},
  };
  // There is no SCOPED_TRACE in this loop, so the checks stream the message name and number
  // themselves.
  for (const auto& [message, number] : gaps) {
    const gp::Descriptor* msg = Pool().FindMessageTypeByName(message);
    ASSERT_NE(msg, nullptr) << message;
    // Null means that no field is declared with this number. A number that is listed as reserved
    // gives null as well, so adding a reserved statement for a gap keeps this test passing.
    EXPECT_EQ(msg->FindFieldByNumber(number), nullptr) << message << " " << number;
  }
}

// Being in one oneof means that a StreamingMessage carries at most one body, and that setting
// another body clears the former one. The message ID at number 1 stays outside, so it can
// accompany whichever body is set.
TEST(Schema, StreamBodiesAreOneOneofOfTwentyEightKinds) {
  const gp::Descriptor* msg = Pool().FindMessageTypeByName("runtime_rpc.StreamingMessage");
  ASSERT_NE(msg, nullptr);
  // The count includes the synthetic oneof that protoc makes for a proto3 optional field, so one
  // declaration also means that this message has no optional fields.
  ASSERT_EQ(msg->oneof_decl_count(), 1);
  const gp::OneofDescriptor* body = msg->oneof_decl(0);
  EXPECT_EQ(body->name(), "body");
  // Must be an ASSERT: the loop below runs to field_count() and indexes names, which has 28
  // entries, so a longer oneof would read past the array.
  ASSERT_EQ(body->field_count(), 28);
  const char* names[] = {
      "createReq",     "createRsp",     "invokeReq",    "invokeRsp",   "exitReq",     "exitRsp",
      "saveReq",       "saveRsp",       "loadReq",      "loadRsp",     "killReq",     "killRsp",
      "callResultReq", "callResultAck", "callReq",      "callRsp",     "notifyReq",   "notifyRsp",
      "checkpointReq", "checkpointRsp", "recoverReq",   "recoverRsp",  "shutdownReq", "shutdownRsp",
      "signalReq",     "signalRsp",     "heartbeatReq", "heartbeatRsp"};
  for (int i = 0; i < body->field_count(); ++i) {
    // Numbers run without a gap from 2, since 1 is messageID. Index 0, createReq, is field 2;
    // index 12, callResultReq, is 14; index 27, heartbeatRsp, is 29. The last two agree with the
    // rows in the field table. A new kind therefore belongs at the end, with number 30.
    EXPECT_EQ(body->field(i)->number(), i + 2);
    EXPECT_EQ(body->field(i)->name(), names[i]);
  }
}

// Message inventories in file order, counting nested messages and map entries where the
// contract gives their number.
TEST(Schema, FilesDeclareTheirMessagesInOrder) {
  // Expected top-level messages of one schema, by bare name and in declaration order. Bare names
  // may repeat between rows, as with GroupInfo in bus.proto and invoke.proto, because each row is
  // checked against its own schema.
  struct Case {
    const char* file;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"common.proto", {"Arg"}},
      {"bus.proto",
       {"FunctionProperty", "CallRequest", "CallResponse", "Message", "AffinityInfoPb",
        "AffinityRequestPb", "GroupInfo"}},
      {"invoke.proto",
       {"RequestPb", "ResponsePb", "TaskRequestPb", "TaskResponsePb",
        "TaskCrateStateQueueRequestPb", "OnCompleteRequestPb", "AffinityRequestPb", "GroupInfo"}},
      {"inner_service.proto",
       {"NotifyRequest", "NotifyResponse", "ForwardRecoverRequest", "ForwardRecoverResponse",
        "ForwardKillRequest", "ForwardKillResponse", "ForwardCallResultRequest",
        "ForwardCallResultResponse", "ForwardInvokeRequest", "ForwardInvokeResponse"}},
      {"scheduler_common.proto",
       {"ForwardScheduleRequest", "ForwardScheduleResponse", "ResourceCapacity",
        "PullMetricsRequest", "SchedulerMetrics", "PullMetricsResponse", "RegisterWorkerRequest",
        "RegisterWorkerResponse", "UnregisterWorkerRequest", "UnregisterWorkerResponse"}},
      {"localscheduler_service.proto",
       {"NotifyLocalSchedulerRequest", "NotifyLocalSchedulerResponse"}},
      {"domainscheduler_service.proto",
       {"QuerySchedulersMetricsRequest", "QuerySchedulersMetricsResponse",
        "GetNodesResourceRequest", "GetNodesResourceResponse", "NotifySchedulerLineageRequest",
        "NotifySchedulerLineageResponse", "ReBalanceRequest", "ReBalanceResponse"}},
      {"globalscheduler_service.proto",
       {"RegisterLocalSchedulerRequest", "RegisterLocalSchedulerResponse",
        "RegisterDomainSchedulerRequest", "RegisterDomainSchedulerResponse"}},
      {"worker_agent_service.proto",
       {"DeployInstanceRequest", "ResourceMetaData", "Initializer", "BrinDovaService",
        "TraceService", "FuncMountConfig", "FuncDeploySpec", "DeployInstanceResponse",
        "KillInstanceRequest", "KillInstanceResponse", "GetWorkerMetricsRequest", "MetricsData",
        "ResourceMetrics", "FunctionMetrics", "GetWorkerMetricsResponse", "QueryExceptionRequest",
        "Exception"}},
      {"specialize.proto", {"InitRequest", "InitResponse"}},
      {"rpc.proto",
       {"LoadRequest", "LoadResponse", "InitializerRequest", "InitializerResponse", "InvokeRequest",
        "InvokeResponse", "HealthResponse", "FunctionLog", "Metrics", "Error", "CallRequest",
        "CallResponse", "CancelRequest", "CancelResponse", "GroupRequest", "GroupResponse",
        "CheckpointRequest", "CheckpointResponse"}},
      {"stateful_event.proto", {"StatefulEvent", "StatefulResult", "State"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const gp::FileDescriptor* file = Pool().FindFileByName(c.file);
    ASSERT_NE(file, nullptr);
    std::vector<std::string> names;
    // message_type() walks the top-level messages and leaves out nested ones and map entries. That
    // is why Message fills a single slot in the bus.proto row and its inner messages are compared
    // separately below.
    for (int i = 0; i < file->message_type_count(); ++i) {
      names.push_back(file->message_type(i)->name());
    }
    EXPECT_EQ(names, c.messages);
  }

  // bus.proto nests seven messages in Message; the worker agent schema has 23 message types
  // counting its six map entries.
  const gp::Descriptor* envelope = Pool().FindMessageTypeByName("Message");
  ASSERT_NE(envelope, nullptr);
  std::vector<std::string> nested;
  // nested_type() includes synthesized map entries too. Because the list must match exactly,
  // adding a map field directly to Message would fail here, just as a new nested message would.
  for (int i = 0; i < envelope->nested_type_count(); ++i) {
    nested.push_back(envelope->nested_type(i)->name());
  }
  EXPECT_EQ(nested, (std::vector<std::string>{"CallMessage", "CancelMessage", "CancelResponse",
                                              "GroupRequest", "GroupResponse", "CheckpointRequest",
                                              "CheckpointResponse"}));
  const gp::FileDescriptor* agent = Pool().FindFileByName("worker_agent_service.proto");
  int types = 0;
  for (int i = 0; i < agent->message_type_count(); ++i) {
    // Adds one for the message itself and one for each type nested directly in it. The 17
    // top-level messages in the row above plus the six map entries make 23, so a new map field
    // raises the total even though the list of top-level names stays the same.
    types += 1 + agent->message_type(i)->nested_type_count();
  }
  EXPECT_EQ(types, 23);
}

// Enum values travel as numbers, so renumbering an entry silently changes its meaning for a peer,
// and renaming one breaks code that uses the generated constant. Both halves of the pair are
// therefore pinned.
TEST(Schema, EnumTablesHoldExactlyTheirEntries) {
  struct Case {
    const char* name;
    // Number and name pairs in declaration order, which the comparison also requires. A value
    // appended to an enum needs its pair at the matching place here.
    std::vector<std::pair<int, std::string>> values;
  };
  const std::vector<Case> cases = {
      {"common.ErrorCode",
       {{0, "ERR_NONE"},
        {1001, "ERR_PARAM_INVALID"},
        {1002, "ERR_RESOURCE_NOT_ENOUGH"},
        {1003, "ERR_INSTANCE_NOT_FOUND"},
        {1004, "ERR_INSTANCE_DUPLICATED"},
        {1005, "ERR_INVOKE_RATE_LIMITED"},
        {2001, "ERR_USER_CODE_LOAD"},
        {2002, "ERR_USER_FUNCTION_EXCEPTION"},
        {3001, "ERR_REQUEST_BETWEEN_RUNTIME_BUS"},
        {3002, "ERR_INNER_COMMUNICATION"},
        {3003, "ERR_INNER_SYSTEM_ERROR"}}},
      {"common.Arg.ArgType", {{0, "VALUE"}, {1, "OBJECT_REF"}}},
      {"core_service.AffinityType",
       {{0, "PreferredAffinity"},
        {1, "PreferredAntiAffinity"},
        {2, "RequiredAffinity"},
        {3, "RequiredAntiAffinity"}}},
      {"Message.MessageType",
       {{0, "REGISTER"},
        {1, "CALL_REQUEST"},
        {2, "CALL_RESPONSE"},
        {3, "CANCEL_REQUEST"},
        {4, "CANCEL_RESPONSE"},
        {5, "GROUP_REQUEST"},
        {6, "GROUP_RESPONSE"},
        {7, "CHECKPOINT_REQUEST"},
        {8, "CHECKPOINT_RESPONSE"}}},
      {"scheduler.NotifySchedulerLineageRequest.type", {{0, "ADD"}, {1, "DELETE"}, {2, "UPDATE"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the full name, so an enum nested in a message is reached through that message, as in
    // "common.Arg.ArgType". The enum of bus.proto starts directly with "Message" because that
    // schema has no package.
    const gp::EnumDescriptor* e = Pool().FindEnumTypeByName(c.name);
    ASSERT_NE(e, nullptr);
    std::vector<std::pair<int, std::string>> values;
    for (int i = 0; i < e->value_count(); ++i) {
      values.emplace_back(e->value(i)->number(), e->value(i)->name());
    }
    // Compares the whole table in one step, so an extra entry fails as surely as a removed or
    // renumbered one. Looking up just the expected values would let additions pass.
    EXPECT_EQ(values, c.values);
  }
  // bus.proto's envelope kinds name the body fields: kind n is field n + 2.
  const gp::Descriptor* envelope = Pool().FindMessageTypeByName("Message");
  // Called on the message descriptor, this lookup takes the bare enum name, unlike the pool lookup
  // above, which needs "Message.MessageType".
  const gp::EnumDescriptor* kinds = envelope->FindEnumTypeByName("MessageType");
  // The offset is 2 because kind numbers start at 0 and field 1 is the type itself. CALL_REQUEST
  // is 1 and lands on field 3, callMessage; CHECKPOINT_RESPONSE is 8 and lands on field 10,
  // checkpointResponse. The loop proves that the field exists; its name is checked for these two
  // in the field table.
  for (int i = 0; i < kinds->value_count(); ++i) {
    ASSERT_NE(envelope->FindFieldByNumber(kinds->value(i)->number() + 2), nullptr);
  }
}

}  // namespace
