// The function repository's error codes and messages: the table from code to message format
// that operations fill with their arguments, the parameter error, and the fixed errors of the
// metadata store. Everything here is built once, on first use, and read-only afterwards; all
// calls may run from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/result/result.h"
#include "pkg/common/zderror/zderror.h"

namespace taskweave::function_repository::errmsg {

using common::zderror::ZdError;

// Codes of the message table.
inline constexpr int kFunctionNameExist = 4101;
inline constexpr int kAliasNameExist = 4102;
inline constexpr int kTotalRoutingWeightNot100 = 4103;
inline constexpr int kInvalidUserParam = 4104;
inline constexpr int kVersionOccupiedByAlias = 4105;
inline constexpr int kVersionSizeExceeded = 4106;
inline constexpr int kLayerSizeExceeded = 4107;
inline constexpr int kLayerVersionNumExceeded = 4108;
inline constexpr int kTriggerNumExceeded = 4109;
inline constexpr int kAliasNumExceeded = 4111;
inline constexpr int kLayerVersionBound = 4112;
inline constexpr int kFunctionNotFound = 4115;
inline constexpr int kFunctionVersionNotFound = 4116;
inline constexpr int kAliasNotFound = 4117;
inline constexpr int kTriggerNotFound = 4118;
inline constexpr int kLayerNotFound = 4119;
inline constexpr int kPageInfoError = 4123;
inline constexpr int kTriggerPathRepeated = 4124;
inline constexpr int kDuplicateCompatibleRuntimes = 4125;
inline constexpr int kCompatibleRuntimeInvalid = 4126;
inline constexpr int kRevisionIDError = 4134;
inline constexpr int kInvalidJSONBody = 121052;
inline constexpr int kTriggerIDNotFound = 121057;

// Codes of the fixed errors.
inline constexpr int kKVNotExist = 122001;
inline constexpr int kEtcdError = 122002;
inline constexpr int kTransactionFailed = 122003;
inline constexpr int kUnmarshalFailed = 122004;
inline constexpr int kMarshalFailed = 122005;
inline constexpr int kVersionOrAliasEmpty = 122006;
inline constexpr int kResourceIDEmpty = 122007;
inline constexpr int kTenantInfoNotExist = 122008;

// The advice shared by most rows.
inline constexpr std::string_view kCheckInput = "check input parameters";

// statement + ". " + advice.
std::string UserMessage(std::string_view statement, std::string_view advice);

// The message format of a code; a code without a row gives the empty format.
const std::string& Format(int code);

// The coded error of a code with its format filled with args (Go's printf rules).
template <class... A>
ZdError New(int code, const A&... args) {
  return ZdError(code, common::gofmt::Sprintf(Format(code), args...));
}

// Code 4104 with the message format + ". check input parameters", always passed through the
// formatting (so a caller's "%" in format is read as a verb, in an argument it is kept).
template <class... A>
ZdError NewParamError(std::string_view format, const A&... args) {
  return ZdError(kInvalidUserParam,
                 common::gofmt::Sprintf(UserMessage(format, kCheckInput), args...));
}

// The fixed errors, made once; callers recognise them with Is.
const ZdError& KVNotExist();         // 122001 "KV not exist in etcd"
const ZdError& EtcdError();          // 122002 "etcd internal error"
const ZdError& TransactionFailed();  // 122003 "etcd transaction failed"
// 122003 "etcd transaction failed: too many operations in one transaction"
const ZdError& TransactionTooLarge();
const ZdError& UnmarshalFailed();      // 122004 "failed to unmarshal"
const ZdError& MarshalFailed();        // 122005 "failed to marshal"
const ZdError& VersionOrAliasEmpty();  // 122006 "version or alias name is empty"
const ZdError& ResourceIDEmpty();      // 122007 "resource ID is empty"
const ZdError& PageSizeZero();         // 4123 "page size cannot be 0"
const ZdError& TenantInfoNotExist();   // 122008 "tenantInfo does not exist"

// Whether err is the fixed error e (same code and text).
bool Is(const Error& err, const ZdError& e);

}  // namespace taskweave::function_repository::errmsg
