// Slash-separated path forms: lexical cleaning, directory, joining and absolute paths, with
// the usual rules ("." and ".." resolved lexically, doubled and trailing "/" removed, "" → ".").
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::utils {

std::string CleanPath(std::string_view path);
// Everything but the last element, cleaned; "." for a bare name.
std::string DirPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);
bool IsAbsPath(std::string_view path);
// The cleaned absolute form, joined onto the working directory when relative.
Result<std::string> AbsPath(std::string_view path);

}  // namespace taskweave::common::utils
