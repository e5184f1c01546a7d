// Compiles the codec of records declared with TW_JSON_EXTERN: in one .cc file of the record's
// package, inside the record's namespace, write TW_JSON_DEFINE(Foo) for each of them.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/jsoncodec/writer.h"

#define TW_JSON_DEFINE(Type)                                                                     \
  void TwJsonWrite(std::string& out, const Type& v) {                                            \
    ::taskweave::common::jsoncodec::detail::WriteRecord(out, v);                                 \
  }                                                                                              \
  void TwJsonRead(::taskweave::common::jsoncodec::Reader& r, Type& v,                            \
                  ::taskweave::common::jsoncodec::ReadContext& ctx, std::string_view typeName) { \
    ::taskweave::common::jsoncodec::detail::ReadRecord(r, v, ctx, typeName);                     \
  }
