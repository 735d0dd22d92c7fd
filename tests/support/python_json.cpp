/*
 * Puts the texts in a temporary file, has one python3 process reprint them line by line, and
 * returns its output in input order. The first text that json.loads rejects ends the script with a
 * non-zero status, which discards the whole batch.
 */
#include "tests/support/python_json.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.hpp"

namespace test_support {

std::optional<std::vector<std::string>> python_sorted_json(std::span<const std::string> texts) {
  TempDir dir;
  const auto in_path = dir / "inputs.jsonl";
  {
    std::ofstream f(in_path, std::ios::binary);
    for (const auto& s : texts) f << s << '\n';
  }
  // Debian's python modules load under this interpreter only.
  const std::string cmd =
      "/usr/bin/python3 -c \"import json,sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    v = json.loads(line)\n"
      "    sys.stdout.write(json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False) + '\\n')\" '" +
      in_path.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  // A single text "1\n2" is read as two documents and yields two lines, so the count no longer
  // matches.
  if (lines.size() != texts.size()) return std::nullopt;
  return lines;
}

}  // namespace test_support
