// Helpers of the one-shot trigger module.
#pragma once

#include <string>

namespace taskweave::cron_trigger::tools {

// n bytes of the secure random source in the URL-safe base64 alphabet without padding (10
// bytes give 14 characters); empty for a negative n or when the source fails (logged).
std::string GetRandString(int n);

}  // namespace taskweave::cron_trigger::tools
