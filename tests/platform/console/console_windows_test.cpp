// The password prompt without a console: standard input is read after the
// warning, CR LF line ends are not part of the password, and an input that ends
// before any character is a failure.

#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/console/console.h"
#include "platform/windows/console_control.h"

namespace marrowfen::console {
namespace {

// Standard input fed from a pipe holding `text`, for the scope.
class PipedInput {
 public:
  explicit PipedInput(const std::string& text) : _previous(::GetStdHandle(STD_INPUT_HANDLE)) {
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&_read_end, &write_end, nullptr, 0)) throw std::runtime_error("CreatePipe failed");
    DWORD written = 0;
    ::WriteFile(write_end, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(write_end);
    ::SetStdHandle(STD_INPUT_HANDLE, _read_end);
  }
  ~PipedInput() {
    ::SetStdHandle(STD_INPUT_HANDLE, _previous);
    ::CloseHandle(_read_end);
  }

 private:
  HANDLE _previous;
  HANDLE _read_end = nullptr;
};

class ConsolePromptTest : public ::testing::Test {
 protected:
  // Without a console the prompt falls back to standard input.
  static void SetUpTestSuite() { ::FreeConsole(); }
};

TEST_F(ConsolePromptTest, ReadsOneLineFromStandardInputWithoutItsLineEnd) {
  struct Case {
    const char* name;
    std::string input;
    std::string password;
  };
  const Case cases[] = {
      {"CR LF", "s\xc3\xa9" "cret \xe6\x9d\xb1\r\nnext line\r\n", "s\xc3\xa9" "cret \xe6\x9d\xb1"},
      {"LF", "plain\n", "plain"},
      {"no line end", "last", "last"},
      {"empty line", "\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipedInput input(c.input);
    EXPECT_EQ(prompt_password("Password: "), c.password);
  }
}

TEST_F(ConsolePromptTest, EndOfInputBeforeAnyCharacterFails) {
  PipedInput input("");
  try {
    prompt_password("Password: ");
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), END_OF_INPUT);
  }
}

// A console handle that signals input but cannot be read ends the prompt
// with the system's description instead of waiting for ever.
TEST(ConsoleLineTest, AConsoleThatCannotBeReadEndsThePrompt) {
  HANDLE not_a_console = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(not_a_console, nullptr);
  std::string line;
  try {
    windows::read_console_line(not_a_console, line);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Cannot read the password: ", 0), 0u) << error.what();
  }
  ::CloseHandle(not_a_console);
}

}  // namespace
}  // namespace marrowfen::console
