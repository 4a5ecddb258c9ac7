/*
 * Finds a header by a linear scan that compares names byte for byte, and builds short plain-text
 * answers whose whole body sits in `text`.
 */
#include "sandbox/proxy/proxy_request.h"

namespace sandbox::proxy {

const std::string* find_header(const HeaderFields& headers, std::string_view name) {
  for (const HeaderField& field : headers) {
    if (field.name == name)
      return &field.value;
  }
  return nullptr;
}

ProxyResponse text_response(unsigned status, std::string text) {
  ProxyResponse response;
  response.status = status;
  response.headers.push_back({"content-type", "text/plain"});
  response.text = std::move(text);
  return response;
}

}  // namespace sandbox::proxy
