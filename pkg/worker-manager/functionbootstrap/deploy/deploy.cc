// One deployment of a system function through the admin service's REST API: the checks of the
// management client, the query of the function, then its creation (unknown to the repository, code
// 4115) or its update with the existing revision id.
#include "pkg/worker-manager/functionbootstrap/deploy/deploy.h"

#include "pkg/cli/pkg/verify/verify.h"
#include "pkg/cli/utils/utils.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"

namespace taskweave::worker_manager::functionbootstrap::deploy {
namespace {

namespace fn = cli::pkg::function;
namespace verify = cli::pkg::verify;
using common::logger::GetLogger;

constexpr std::string_view kFunctionsPath = "/serverless/v1/functions";

// The error with a prefix before its text; its code is kept (the caller looks for 4115).
Error Prefixed(std::string_view prefix, const Error& e) {
  // For example, "query function failed.err:" before "user permission deny" with code 4135 gives
  // the joined text, still with code 4135. An error without a code stays without one.
  std::string text(prefix);
  text += e.Text();
  return e.Code() ? Error(*e.Code(), std::move(text)) : Error(std::move(text));
}

Result<AdminFunction> DecodeReply(const common::adminhttputil::SuccessResponse& reply) {
  // Shared by Query, Create and Update, so an undecodable reply reads the same after each of them.
  // After a create or update it means that the admin answered with success but the record could
  // not be read.
  auto decoded = common::jsoncodec::Unmarshal<fn::Response>(reply.Body);
  if (!decoded) return Fail(Prefixed("json Unmarshal failed. err:", decoded.error()));
  return std::move(decoded->Func);
}

}  // namespace

// The three checks run before the URL is built, so a bad service, name or version is reported
// without a request.
Result<AdminFunction> Query(const Admin& admin, const fn::QueryInfo& info) {
  if (auto st = verify::CheckServiceName(info.Service); !st) {
    return Fail(Prefixed("check service info failed.err:", st.error()));
  }
  if (auto st = verify::CheckFunctionName(info.FunctionName); !st) {
    return Fail(Prefixed("check functionInfo failed.err:", st.error()));
  }
  if (auto st = verify::CheckVersionNum(info.Qualifier); !st) {
    return Fail(Prefixed("check functionInfo failed.err:", st.error()));
  }
  // The composite name, such as 0-system-faascontroller, is escaped because it forms one path
  // segment.
  const std::string url =
      admin.host + std::string(kFunctionsPath) + "/" +
      cli::utils::URLEncode(fn::ComplexFuncName(info.Service, info.FunctionName)) +
      "?qualifier=" + info.Qualifier;
  auto reply = admin.client.Get(url, {});
  if (!reply) return Fail(Prefixed("query function failed.err:", reply.error()));
  auto function = DecodeReply(*reply);
  if (!function) return function;
  // The admin's record carries the composite name; callers of Query get back the short name they
  // asked for. Create and Update leave the name as the reply has it.
  function->Name = info.FunctionName;
  return function;
}

Result<AdminFunction> Create(const Admin& admin, const fn::DeployMap& form,
                             const std::string& packagePath) {
  auto reply =
      admin.client.PostMultipart(admin.host + std::string(kFunctionsPath), form, {}, packagePath);
  if (!reply) return Fail(Prefixed("create function failed. err:", reply.error()));
  return DecodeReply(*reply);
}

Result<AdminFunction> Update(const Admin& admin, const std::string& id, const fn::DeployMap& form,
                             const std::string& packagePath) {
  // The id must be the one the admin gave in the queried record, not the function's name: "fid-1"
  // leads to /serverless/v1/functions/fid-1.
  auto reply = admin.client.PutMultipart(admin.host + std::string(kFunctionsPath) + "/" + id, form,
                                         {}, packagePath);
  if (!reply) return Fail(Prefixed("update function failed. err:", reply.error()));
  return DecodeReply(*reply);
}

Result<AdminFunction> Deploy(const Admin& admin, const std::string& name,
                             const fn::FunctionConfig& definition, const std::string& packagePath) {
  GetLogger().Infof("start deploy function: %s", name);
  // The name, package and runtime are checked before the first request, so a bad definition never
  // reaches the admin service.
  if (auto st = verify::CheckFunctionName(name); !st) return Fail(st.error());
  const std::string fullName = fn::ComplexFuncName(kSystemService, name);
  if (auto st = verify::CheckZIPFile(packagePath); !st) {
    return Fail("the uploaded function ZIP archive is incorrect, " + st.error().Text());
  }
  if (auto st = verify::CheckRuntime(definition.Runtime); !st) return Fail(st.error());

  auto existing = Query(admin, fn::GenerateQueryInfo(std::string(kSystemService), name));
  Result<AdminFunction> deployed;
  if (!existing) {
    // Only code 4115 means that the function has still to be created. An error with another code,
    // or with none, such as a bare 404 or an undecodable reply, ends the deployment, since it does
    // not tell whether the function exists.
    if (existing.error().Code() != kFunctionNotFoundCode) return existing;
    auto form = fn::NewDeployMap(fullName, kSystemKind, std::string(kLatest), definition);
    if (!form) return Fail(form.error());
    deployed = Create(admin, *form, packagePath);
  } else {
    // Compared before the form is built, so a changed runtime ends the deployment after the query
    // alone.
    if (existing->Runtime != definition.Runtime) return Fail("runtime should not be modified");
    // The form names the revision just queried, where a creation sends "$latest" in its place.
    auto form = fn::NewDeployMap(fullName, kSystemKind, existing->RevisionID, definition);
    if (!form) return Fail(form.error());
    deployed = Update(admin, existing->ID, *form, packagePath);
  }
  if (!deployed) return deployed;
  GetLogger().Warnf("succeed to deploy function : %s, functionId : %s", name, deployed->ID);
  return deployed;
}

}  // namespace taskweave::worker_manager::functionbootstrap::deploy
