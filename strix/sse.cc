/*
 * Turns an encryption record into request headers and reads one back from the headers of an
 * answer. setSseHeader picks the header set by the record's dynamic type and fills empty fields
 * with defaults or a digest derived from the key. parseSseHeader works on names whose prefix is
 * already gone and tests the customer-key algorithm before the key-management header.
 */
#include "strix/sse.h"

#include <openssl/evp.h>

#include "strix/util.h"

namespace taskweave::strix {
namespace {

// Strict standard Base64 (padded); nullopt when the text is not one.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Four characters carry at most three bytes, so this is the upper bound that the decoder fills.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" reports 3, and the two checks
  // bring it down to the 1 real byte.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace

std::string SseKmsHeader::GetEncryption() const {
  if (!Encryption.empty()) return Encryption;
  return isStrix ? "kms" : "aws:kms";
}

std::string SseCHeader::GetEncryption() const {
  return Encryption.empty() ? std::string("AES256") : Encryption;
}

std::string SseCHeader::GetKeyMD5() const {
  if (!KeyMD5.empty()) return KeyMD5;
  auto key = DecodeBase64(Key);
  // A Key that does not decode gives an empty digest rather than an error, and setSseHeader then
  // sends that empty value.
  if (!key) return {};
  return Base64Md5(*key);
}

void setSseHeader(HeaderMap& headers, const ISseHeader* sseHeader, bool sseCOnly, bool isStrix) {
  if (sseHeader == nullptr) return;
  const std::string prefix = isStrix ? "x-strix-" : "x-amz-";
  if (const auto* c = dynamic_cast<const SseCHeader*>(sseHeader)) {
    headers[prefix + "server-side-encryption-customer-algorithm"] = {c->GetEncryption()};
    headers[prefix + "server-side-encryption-customer-key"] = {c->GetKey()};
    headers[prefix + "server-side-encryption-customer-key-MD5"] = {c->GetKeyMD5()};
  } else if (const auto* kms = dynamic_cast<const SseKmsHeader*>(sseHeader)) {
    if (sseCOnly) return;
    // The default follows the isStrix argument, not the record's own flag, so it always matches
    // the chosen prefix.
    std::string algorithm = kms->Encryption;
    if (algorithm.empty()) algorithm = isStrix ? "kms" : "aws:kms";
    headers[prefix + "server-side-encryption"] = {std::move(algorithm)};
    if (!kms->Key.empty()) {
      // The two names differ beyond the prefix ("aws-kms-key-id" against "kms-key-id"), so both
      // are spelled out.
      headers[isStrix ? "x-strix-server-side-encryption-kms-key-id"
                      : "x-amz-server-side-encryption-aws-kms-key-id"] = {kms->Key};
    }
  }
}

SseHeaderPtr parseSseHeader(const HeaderMap& responseHeaders) {
  if (auto algorithm = HeaderGet(responseHeaders, "server-side-encryption-customer-algorithm")) {
    auto out = std::make_shared<SseCHeader>();
    out->Encryption.assign(*algorithm);
    // Reply names are lower-cased by cleanHeaderPrefix.
    if (auto md5 = HeaderGet(responseHeaders, "server-side-encryption-customer-key-md5")) {
      out->KeyMD5.assign(*md5);
    }
    return out;
  }
  if (auto algorithm = HeaderGet(responseHeaders, "server-side-encryption")) {
    auto out = std::make_shared<SseKmsHeader>();
    out->Encryption.assign(*algorithm);
    // Either spelling of the key id may arrive; the aws one wins when both do.
    if (auto id = HeaderGet(responseHeaders, "server-side-encryption-aws-kms-key-id")) {
      out->Key.assign(*id);
    } else if (auto strixId = HeaderGet(responseHeaders, "server-side-encryption-kms-key-id")) {
      out->Key.assign(*strixId);
    }
    return out;
  }
  return nullptr;
}

}  // namespace taskweave::strix
