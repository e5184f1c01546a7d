// Checkpoint files of the resumable transfers (an XML record written whole after every finished
// part, so that a later call resumes from it) and the small file steps both transfers share.
// The documents are the generic XML writer's (xml.h): no declaration, no indentation, the
// standard text escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "strix/log.h"
#include "strix/xml.h"

namespace taskweave::strix {

struct localFileStatus {
  bool isDir = false;
  std::int64_t size = 0;
  std::int64_t modTime = 0;  // whole seconds since the epoch
};
// The status of path; the error reads "stat <path>: <reason>".
Result<localFileStatus> statLocalFile(const std::string& path);

// The whole file; the read error reads "open <path>: <reason>".
Result<std::string> readWholeFile(const std::string& path);
// Creates (0666 less the umask) or truncates path and writes data.
Status writeWholeFile(const std::string& path, std::string_view data);

// Reads path into record: an empty file leaves the record untouched; otherwise the document's
// root must be the record's, unknown elements are ignored, and a parse error is returned.
template <class T>
Status loadCheckpointFile(const std::string& path, T& record) {
  auto data = readWholeFile(path);
  if (!data) return Fail(std::move(data).error());
  if (data->empty()) return Ok();
  return xml::Unmarshal(*data, record);
}

// The checkpoint at path, when there is one, loaded into record: true when loaded; false when
// there is none or it does not load (logged; the record is reset); fails when path is a folder.
template <class T>
Result<bool> loadExistingCheckpoint(const std::string& path, T& record) {
  auto cp = statLocalFile(path);
  if (!cp) {
    doLog(Level::kDebug, "Stat checkpoint file failed with error: [%v].", cp.error());
    return false;
  }
  if (cp->isDir) {
    doLog(Level::kError, "Checkpoint file can not be a folder.");
    return Fail("checkpoint file can not be a folder");
  }
  if (Status st = loadCheckpointFile(path, record); !st) {
    doLog(Level::kWarn, "Load checkpoint file failed with error: [%v].", st.error());
    record = T{};
    return false;
  }
  return true;
}

// Deletes path; a failure other than a missing file is logged at WARN with message, whose one
// "%v" takes the error.
void removeFileLogged(const std::string& path, std::string_view message);

// A refusal of the service with a 4xx status: the remaining parts are not sent.
bool isClientRefusal(const Error& e);

template <class T>
Status updateCheckpointFile(const T& record, const std::string& path) {
  return writeWholeFile(path, xml::Marshal(record));
}

}  // namespace taskweave::strix
