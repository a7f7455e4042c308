// A save replaces its file whole: whatever happens during the save, what is
// there to read is the earlier file complete, or the new one. Shown here with
// what Linux can make happen on purpose: a reader that holds the old file
// open, a disk that fills up (the file size limit of the saving process, with
// SIGXFSZ ignored, so a write fails as on a full disk) and a crash in the
// middle of writing (the same limit with SIGXFSZ left to end the process).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>
#include <string>

#include "config/config_store.h"
#include "platform/sysinfo/sysinfo.h"
#include "support/file_size_limit.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::config {
namespace {

namespace fs = std::filesystem;
using marrowfen::testing::read_file;
using marrowfen::testing::ScopedEnv;
using marrowfen::testing::ScopedMemoryVault;
using marrowfen::testing::TempDir;
using marrowfen::testing::WriteFault;

// Far below the size of either record, far above nothing.
constexpr rlim_t FILE_SIZE_LIMIT = 40;

class ConfigSaveTest : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path dir = temp / "Marrowfen Connect";
  ScopedEnv config_dir_env{"MARROWFEN_CONNECT_CONFIG_DIR", sysinfo::path_to_utf8(dir)};
  ScopedMemoryVault vault;

  const AgentConfig earlier{"https://connect.example", "agent-7", "Main Warehouse", "wh-1", "ops@example.com", "admin"};
  const AgentConfig later{"https://connect.example", "agent-8", "North Dock", "wh-2", "dock@example.com", "operator"};

  int temporaries() const {
    int found = 0;
    for (const auto& entry : fs::directory_iterator(dir)) found += entry.path().extension() == ".tmp";
    return found;
  }

  // Each record with its file: the earlier value saved, a later one to save.
  struct Record {
    const char* name;
    fs::path file;
    std::function<void()> save_earlier, save_later, expect_earlier_loads;
  };
  std::vector<Record> records() const {
    return {
        {"agent configuration", dir / "config.json", [this] { earlier.save("earlier-token"); },
         [this] { later.save("later-token"); }, [this] { EXPECT_EQ(AgentConfig::load(), earlier); }},
        {"remembered login", dir / "remembered-login.json",
         [] { RememberedLogin{"ops@example.com", "Packing 1"}.save("earlier-password"); },
         [] { RememberedLogin{"dock@example.com", "Packing 2 at the north dock"}.save("later-password"); },
         [] { EXPECT_EQ(RememberedLogin::load().computer_name, "Packing 1"); }},
    };
  }
};

TEST_F(ConfigSaveTest, AReaderHoldingTheFileReadsTheEarlierOneWhole) {
  for (const auto& record : records()) {
    SCOPED_TRACE(record.name);
    record.save_earlier();
    const std::string before = read_file(record.file);
    std::ifstream reader(record.file, std::ios::binary);
    ASSERT_TRUE(reader.is_open());

    record.save_later();

    const std::string held((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(held, before);
    EXPECT_NE(read_file(record.file), before);
  }
}

TEST_F(ConfigSaveTest, AFullDiskOrACrashDuringTheSaveLeavesTheEarlierFileWhole) {
  for (const WriteFault fault : {WriteFault::FullDisk, WriteFault::Crash}) {
    for (const auto& record : records()) {
      SCOPED_TRACE(std::string(record.name) + (fault == WriteFault::FullDisk ? ", full disk" : ", crash"));
      record.save_earlier();
      const std::string before = read_file(record.file);
      ASSERT_GT(before.size(), FILE_SIZE_LIMIT);

      const auto end = marrowfen::testing::write_under_file_size_limit(FILE_SIZE_LIMIT, fault, record.save_later);

      EXPECT_FALSE(end.returned);
      EXPECT_EQ(end.os_error, fault == WriteFault::FullDisk);
      EXPECT_EQ(end.crashed, fault == WriteFault::Crash);
      EXPECT_EQ(read_file(record.file), before);
      record.expect_earlier_loads();
      // A save that failed leaves no temporary file behind; what a crash left
      // does not keep the next save from going through.
      if (fault == WriteFault::FullDisk) EXPECT_EQ(temporaries(), 0);
      record.save_later();
      EXPECT_NE(read_file(record.file), before);
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".tmp") fs::remove(entry.path());
      }
    }
  }
}

}  // namespace
}  // namespace marrowfen::config
