// Input checks of the management client library: file paths and code packages (ZIP limits on
// the archive's recorded sizes), function, runtime, version, layer and service names. The fixed
// errors are made once; a check answers the same error every time, so callers may compare them.
// Every check may run from any thread.
#pragma once

#include <sys/stat.h>

#include <span>
#include <string>
#include <string_view>

#include "pkg/cli/constant/constant.h"
#include "pkg/common/result/result.h"

namespace taskweave::cli::pkg::verify {

// The fixed errors.
const Error& ErrFunctionNameRequired();
const Error& ErrFunctionNameSyntax();
const Error& ErrVersion();
const Error& ErrLayerName();
const Error& ErrServiceNameSyntax();
const Error& ErrServiceRequired();
const Error& ErrAliasName();
const Error& ErrAliasVersionsTooMany();
const Error& ErrAliasVersionsNone();
const Error& ErrAliasDescription();
const Error& ErrInstanceIDRequired();
const Error& ErrInstanceIDSyntax();
const Error& ErrTriggerPathRequired();
const Error& ErrTriggerPathLength();
const Error& ErrTriggerPathSyntax();
const Error& ErrTriggerMethodRequired();
const Error& ErrTriggerMethod();
const Error& ErrInvocationTypeRequired();
const Error& ErrInvocationTypeSync();
const Error& ErrScheduleRequired();

Status CheckFilePath(const std::string& path);
Status CheckFile(const struct stat& status);
// CheckFilePath, the file's status, CheckFile, then zipLimit.
Status CheckZIPFile(const std::string& path,
                    const constant::CliConfig& cfg = constant::ProcessCliConfig());
// The archive's size, entry count (at most 30000), depth (at most 20 names) and unpacked size
// (the entries' recorded sizes) within the configuration's limits.
Status zipLimit(const std::string& path,
                const constant::CliConfig& cfg = constant::ProcessCliConfig());

bool MatchFunctionName(std::string_view name);
Status CheckFunctionName(std::string_view name);
bool IsContain(std::span<const std::string_view> list, std::string_view item);
bool RuntimeExists(std::string_view runtime);
Status CheckRuntime(std::string_view runtime);
bool MatchVersionNum(std::string_view version);
Status CheckVersionNum(std::string_view version);
Status CheckLayerName(std::string_view name);
bool MatchZDServiceName(std::string_view service);
Status CheckServiceName(std::string_view service);

}  // namespace taskweave::cli::pkg::verify
