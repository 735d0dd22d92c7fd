// Small file and process helpers for tests of files that the desktop and the runtime service share.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace test_support {

// The whole content of a file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// Replaces the file's content.
void write_text(const std::filesystem::path& path, std::string_view content);
// The permission bits of a file or folder (0 when it does not exist).
unsigned file_mode(const std::filesystem::path& path);

// Runs work("child") in a forked process while work("parent") runs here; true when both returned true.
bool run_in_two_processes(const std::function<bool(const char* who)>& work);

}  // namespace test_support
