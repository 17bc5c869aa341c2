// Test helpers: temporary folders and scoped environment variables.
#pragma once

#include <optional>
#include <string>

namespace velmdoc::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points HOME at a fresh temp folder and clears USERPROFILE, so nothing touches the real profile.
class TempHome {
 public:
  TempHome() : home_env_("HOME", dir_.path()), profile_env_("USERPROFILE", std::nullopt) {}
  const std::string& path() const { return dir_.path(); }
  std::string Join(const std::string& rel) const { return dir_.Join(rel); }

 private:
  TempDir dir_;
  ScopedEnv home_env_;
  ScopedEnv profile_env_;
};

// Whole-file helpers for tests; they fail the current test on I/O errors.
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);

}  // namespace velmdoc::testing
