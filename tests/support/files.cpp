/*
 * Reads and writes whole files byte for byte, reads permission bits, and runs one piece of work in
 * two processes at once.
 */
#include "tests/support/files.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace test_support {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool run_in_two_processes(const std::function<bool(const char* who)>& work) {
  pid_t child = ::fork();
  if (child < 0) return false;
  // Leaves with _exit so that the child neither runs the parent's exit handlers nor flushes its
  // copied output buffers.
  if (child == 0) ::_exit(work("child") ? 0 : 1);
  bool parent_ok = work("parent");
  // Reaped even when the parent's work failed, so no zombie remains.
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return parent_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test_support
