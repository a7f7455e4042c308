#pragma once
// UTF-8 <-> UTF-16 for the Windows API's wide-character calls. Included only by
// the Windows files of the platform layer.

#include <windows.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace marrowfen::windows {

// None when `text` is not valid UTF-8.
inline std::optional<std::wstring> try_widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Throws std::invalid_argument when `text` is not valid UTF-8.
inline std::wstring widen(std::string_view text) {
  auto wide = try_widen(text);
  if (!wide) throw std::invalid_argument("text is not valid UTF-8");
  return *wide;
}

// Unpaired surrogates become U+FFFD.
inline std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

// The system's description of a Windows error code, in UTF-8, without the
// trailing line end.
inline std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length > 0 ? narrow(std::wstring_view(buffer, length)) : std::string();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

// An error category whose messages are the system's descriptions of Windows
// error codes (GetLastError, WSAGetLastError).
inline const std::error_category& error_category() {
  class Category : public std::error_category {
   public:
    const char* name() const noexcept override { return "windows"; }
    std::string message(int code) const override { return error_text(static_cast<DWORD>(code)); }
  };
  static const Category* category = new Category;
  return *category;
}

inline std::error_code last_error() { return std::error_code(static_cast<int>(::GetLastError()), error_category()); }

}  // namespace marrowfen::windows
