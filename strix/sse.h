// Server-side encryption records of object writes and reads: the key-management form
// (SseKmsHeader) and the customer-key form (SseCHeader), the request headers they become and the
// record an answer reports. Plain values owned by the caller's input; the customer key is sent
// only in its header and never logged.
#pragma once

#include <memory>
#include <string>

#include "strix/http.h"

namespace taskweave::strix {

class ISseHeader {
 public:
  virtual ~ISseHeader() = default;
  virtual std::string GetEncryption() const = 0;
  virtual std::string GetKey() const = 0;
};
using SseHeaderPtr = std::shared_ptr<const ISseHeader>;

struct SseKmsHeader final : ISseHeader {
  std::string Encryption;  // empty: "kms" (isStrix) or "aws:kms"
  std::string Key;         // key id; empty: the service's default key
  bool isStrix = false;
  SseKmsHeader() = default;
  SseKmsHeader(std::string encryption, std::string key, bool strix = false)
      : Encryption(std::move(encryption)), Key(std::move(key)), isStrix(strix) {}
  std::string GetEncryption() const override;
  std::string GetKey() const override { return Key; }
};

struct SseCHeader final : ISseHeader {
  std::string Encryption;  // empty: "AES256"
  std::string Key;         // Base64 of the customer key
  std::string KeyMD5;      // empty: computed from Key
  SseCHeader() = default;
  SseCHeader(std::string encryption, std::string key, std::string keyMD5 = {})
      : Encryption(std::move(encryption)), Key(std::move(key)), KeyMD5(std::move(keyMD5)) {}
  std::string GetEncryption() const override;
  std::string GetKey() const override { return Key; }
  // KeyMD5, or the Base64 MD5 of the decoded Key ("" when Key is not Base64).
  std::string GetKeyMD5() const;
};

// Adds the request headers of sseHeader (null or another type: none). sseCOnly: customer-key
// headers only (reads, part uploads).
void setSseHeader(HeaderMap& headers, const ISseHeader* sseHeader, bool sseCOnly, bool isStrix);
// The encryption an answer reports, from headers cleaned by cleanHeaderPrefix; null: none.
SseHeaderPtr parseSseHeader(const HeaderMap& responseHeaders);

}  // namespace taskweave::strix
