/*
 * Makes random text by drawing bytes from OpenSSL and rewriting their base64 form.
 */
#include "pkg/cron-trigger/tools/tools.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <vector>

#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/logger/log.h"

namespace taskweave::cron_trigger::tools {

std::string GetRandString(int n) {
  if (n < 0) return {};
  std::vector<unsigned char> bytes(static_cast<std::size_t>(n));
  // For n = 0 the source is not asked, and the result is the empty text.
  if (n > 0 && RAND_bytes(bytes.data(), n) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    common::logger::GetLogger().Errorf("failed to get rand string:%s", reason);
    return {};
  }
  std::string text = common::jsoncodec::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  // Swaps the two base64 characters that have a meaning of their own in URLs; the length stays the
  // same.
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

}  // namespace taskweave::cron_trigger::tools
