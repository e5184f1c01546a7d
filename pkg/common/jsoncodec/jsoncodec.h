// JSON codec for the system's wire records, following the conventions of Go's encoding/json so
// that every text matches what the other components of the platform write and read.
//
// This header has everything, nlohmann's DOM included. Most callers need less, and compile
// faster with it:
//   record.h      declaring a record (TW_JSON_RECORD, TW_JSON_EXTERN)
//   writer.h      Marshal, TryMarshal, AppendJson (no JSON library)
//   reader.h      Unmarshal, UnmarshalInto (<nlohmann/json_fwd.hpp> only)
//   text.h        Go's text forms of strings, floats, base64
//   dom.h         nlohmann::json members, Parse, FromJson, ToJson
//   instantiate.h TW_JSON_DEFINE, for the one .cc that compiles a record family's codec
#pragma once

#include "pkg/common/jsoncodec/dom.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/jsoncodec/traits.h"
#include "pkg/common/jsoncodec/writer.h"
