// A private directory for the files one test writes, removed with it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace terragram::e2e {

class ScratchDir {
 public:
  ScratchDir() {
    std::string dirTemplate =
        (std::filesystem::temp_directory_path() / "terragram-e2e-XXXXXX").string();
    if (mkdtemp(dirTemplate.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = dirTemplate;
  }
  ~ScratchDir() {
    std::error_code ignored;
    // Entries a test made read-only must go too.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Names of everything in the directory, hidden temporary files included.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  void write(const std::string& name, const std::string& contents) const {
    std::ofstream(path(name), std::ios::binary) << contents;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace terragram::e2e
