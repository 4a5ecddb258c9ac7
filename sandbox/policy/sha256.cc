/*
 * Hashes a text with OpenSSL's one-shot digest call and returns the digest in hex.
 */
#include <openssl/evp.h>

#include "common/fatal.h"
#include "common/hex.h"
#include "sandbox/policy/decision_log.h"

namespace sandbox::policy {

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const int ok = EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  common::check(ok == 1 && length == 32, "SHA-256 should digest any text");
  // Only the first `length` bytes of the buffer were written.
  return common::to_hex(std::span(digest, length));
}

}  // namespace sandbox::policy
