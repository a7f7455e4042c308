#pragma once
// The account of a Windows service of this layer (platform/service_manager):
// the virtual account NT SERVICE\<name>. Included only by the Windows files of
// the platform layer and their tests.

#include <string>

namespace marrowfen::system_service {

// Its SID as text ("S-1-5-80-…"), worked out as Windows does from `name`.
// Throws ServiceError when the hash cannot be made.
std::wstring service_account_sid(const std::string& name);

}  // namespace marrowfen::system_service
