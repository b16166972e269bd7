#pragma once
// Temporary folders for tests: a fresh, uniquely named folder below the
// system's temporary folder, in canonical form, removed with everything in it
// at the end of its scope (owner permissions are restored on the folder first,
// so a test that took them away does not leave it behind).
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarn::testing {

inline std::filesystem::path make_temp_folder(const std::string& prefix) {
  namespace fs = std::filesystem;
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path folder = fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(counter++) + "-" +
                                                   std::to_string(random() % 1000000));
    std::error_code ec;
    if (fs::create_directory(folder, ec)) return fs::canonical(folder);
  }
  throw std::runtime_error("cannot create a temporary folder for " + prefix);
}

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "tarn-test") : path_(make_temp_folder(prefix)) {}
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarn::testing
