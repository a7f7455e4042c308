// Two roles in the installer's test (scripts/windows/installer-test.sh):
//
//   installer-probe.exe click-through TITLE SECONDS
//     Clicks through the wizard (and the message boxes) of the installer
//     whose windows bear TITLE, pressing each page's default button once it
//     is enabled, until the installer has gone or SECONDS have passed. Prints
//     "page: TEXT" for each page (the default button's text, "Finish" on the
//     last one), and "offered: TEXT" for each check box that a page shows;
//     ends with status 0 once the installer has gone, 1 otherwise.
//
//   installer-probe.exe ANYTHING... (planted as taskkill.exe, say)
//     Planted where a program that Setup ran by its bare name would be
//     found: it records that it ran, with its command line, in <its own
//     path>.ran, and ends with status 0.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                         nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

std::wstring text_of(HWND window) {
  wchar_t text[512] = {};
  ::GetWindowTextW(window, text, 512);
  std::wstring result;
  for (const wchar_t* c = text; *c; ++c) {
    if (*c != L'&') result.push_back(*c);  // no accelerator marks
  }
  while (!result.empty() && result.back() == L' ') result.pop_back();
  return result;
}

int record() {
  wchar_t self[MAX_PATH];
  const DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) return 1;
  const std::wstring path = std::wstring(self) + L".ran";
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  const std::string line = utf8(::GetCommandLineW()) + "\r\n";
  DWORD written = 0;
  ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::CloseHandle(file);
  return 0;
}

struct Search {
  std::wstring title;
  std::vector<HWND> found;
};

BOOL CALLBACK collect(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  if (::IsWindowVisible(window) && text_of(window) == search->title) search->found.push_back(window);
  return TRUE;
}

BOOL CALLBACK collect_boxes(HWND window, LPARAM param) {
  auto* boxes = reinterpret_cast<std::vector<std::wstring>*>(param);
  wchar_t kind[64] = {};
  ::GetClassNameW(window, kind, 64);
  const LONG style = ::GetWindowLongW(window, GWL_STYLE);
  const LONG type = style & BS_TYPEMASK;
  if (_wcsicmp(kind, L"Button") == 0 && ::IsWindowVisible(window) &&
      (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE)) {
    boxes->push_back(text_of(window));
  }
  return TRUE;
}

int click_through(const std::wstring& title, double seconds) {
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  bool seen = false;
  ULONGLONG gone_since = 0;
  std::set<std::wstring> pages, offered;
  while (::GetTickCount64() < deadline) {
    Search search{title, {}};
    ::EnumWindows(collect, reinterpret_cast<LPARAM>(&search));
    if (search.found.empty()) {
      if (seen) {
        if (gone_since == 0) gone_since = ::GetTickCount64();
        if (::GetTickCount64() - gone_since > 2000) return 0;
      }
      ::Sleep(100);
      continue;
    }
    seen = true;
    gone_since = 0;
    for (HWND window : search.found) {
      HWND next = ::GetDlgItem(window, IDOK);  // the wizard's Next, Install, Finish; a message box's OK
      if (!next || !::IsWindowEnabled(next) || !::IsWindowVisible(next)) continue;
      const std::wstring page = text_of(next);
      if (pages.insert(page).second) std::printf("page: %s\n", utf8(page).c_str());
      std::vector<std::wstring> boxes;
      ::EnumChildWindows(window, collect_boxes, reinterpret_cast<LPARAM>(&boxes));
      for (const std::wstring& box : boxes) {
        if (offered.insert(box).second) std::printf("offered: %s\n", utf8(box).c_str());
      }
      std::fflush(stdout);
      ::PostMessageW(next, BM_CLICK, 0, 0);
    }
    ::Sleep(500);
  }
  std::printf("the installer was still there after %g s\n", seconds);
  return 1;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args && count == 4 && std::wstring(args[1]) == L"click-through") {
    return click_through(args[2], std::wcstod(args[3], nullptr));
  }
  return record();
}
