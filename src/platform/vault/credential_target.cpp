#include "platform/vault/credential_target.h"

namespace marrowfen::vault {
namespace {

std::string escaped_service(const std::string& service) {
  std::string target;
  target.reserve(service.size() + 1);
  for (char c : service) {
    if (c == '\\' || c == '/') target += '\\';
    target += c;
  }
  target += '/';
  return target;
}

bool kept_as_is(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '%' && !(c >= 'A' && c <= 'Z'); }

}  // namespace

std::string credential_target_name(const std::string& service, const std::string& account) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string target = escaped_service(service);
  target.reserve(target.size() + account.size());
  for (unsigned char c : account) {
    if (kept_as_is(c)) {
      target += static_cast<char>(c);
    } else {
      target += '%';
      target += HEX[c >> 4];
      target += HEX[c & 0xf];
    }
  }
  return target;
}

std::string earlier_credential_target_name(const std::string& service, const std::string& account) {
  return escaped_service(service) + account;
}

}  // namespace marrowfen::vault
