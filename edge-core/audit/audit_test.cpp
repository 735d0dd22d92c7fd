#include "edge-core/audit/audit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/files.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/task.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::audit {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

const std::string zeros(genesis_hash);

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l + "\n";
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

AuditEvent event(int i) {
  return AuditEvent{Actor::system(), "test.step", "target " + std::to_string(i), "ok",
                    json::Value(json::Object{{"i", json::Value(i)}})};
}

std::string display(const EdgeError& e) { return e.display(); }

// The text of a checkpoint file.
std::string checkpoint(std::uint64_t seq, const std::string& hash) {
  return R"({"seq":)" + std::to_string(seq) + R"(,"hash":")" + hash + R"("})";
}

// Appends of `writers` tasks at once, `each` apiece, on a runtime of its own; the seqs they got (0 for a failure).
std::vector<std::uint64_t> append_at_once(base::rt::Locked<AuditLog>& log, int writers, int each) {
  auto runtime = base::rt::Runtime::multi_thread(4);
  auto seqs = runtime.block_on([&]() -> base::rt::Task<std::vector<std::uint64_t>> {
    base::rt::CancellationToken start;  // every writer under way before the first append
    std::vector<base::rt::JoinHandle<std::vector<std::uint64_t>>> tasks;
    for (int t = 0; t < writers; ++t) {
      tasks.push_back(base::rt::spawn([&log, t, each, start]() -> base::rt::Task<std::vector<std::uint64_t>> {
        co_await start.cancelled();
        std::vector<std::uint64_t> mine;
        for (int i = 0; i < each; ++i) {
          auto r = co_await append(log, event(t * each + i));
          mine.push_back(r ? r->seq : 0);
        }
        co_return mine;
      }));
    }
    start.cancel();
    std::vector<std::uint64_t> all;
    for (auto& task : tasks) {
      auto mine = co_await task.join();
      if (mine) all.insert(all.end(), mine->begin(), mine->end());
    }
    co_return all;
  });
  return seqs.value_or(std::vector<std::uint64_t>{});
}

class AuditLogTest : public ::testing::Test {
 protected:
  fs::path log_path() const { return tmp_ / "data" / "audit.jsonl"; }
  fs::path head_path() const { return tmp_ / "config" / "audit-head.json"; }

  // A log of n records written the ordinary way, with its checkpoint.
  std::vector<AuditRecord> make_log(int n) {
    auto log = open(log_path(), head_path());
    EXPECT_TRUE(log.has_value()) << display(log.error());
    std::vector<AuditRecord> records;
    for (int i = 1; i <= n; ++i) {
      auto r = write_record(*log, event(i));
      EXPECT_TRUE(r.has_value()) << display(r.error());
      records.push_back(*r);
    }
    return records;
  }

  std::string verify_text() const {
    auto v = verify(log_path(), head_path());
    return v ? "ok " + std::to_string(*v) : display(v.error());
  }
  std::string open_text() const {
    auto log = open(log_path(), head_path());
    return log ? "ok " + std::to_string(log->last_seq) : display(log.error());
  }

  // Twelve rounds of a process that opens the log and appends through `writes` until it is killed, after
  // `delay(round)` microseconds: the log opens after each, with no fewer records than before (`records` at
  // first) and no temporary checkpoint left, and verifies in the end.
  void kill_writers_in_turn(std::uint64_t records, const std::function<int(int)>& delay,
                            const std::function<void(AuditLog&)>& writes) {
    for (int round = 0; round < 12; ++round) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto log = open(log_path(), head_path());
        if (!log) ::_exit(2);
        writes(*log);
        ::_exit(3);
      }
      ::usleep(static_cast<useconds_t>(delay(round)));
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
      auto log = open(log_path(), head_path());
      ASSERT_TRUE(log.has_value()) << "round " << round << ": " << display(log.error());
      EXPECT_GE(log->last_seq, records);
      records = log->last_seq;
      for (const auto& entry : fs::directory_iterator(head_path().parent_path())) {
        EXPECT_EQ(entry.path().filename(), "audit-head.json");
      }
    }
    EXPECT_EQ(verify_text(), "ok " + std::to_string(records));
  }

  test_support::TempDir tmp_;
};

TEST_F(AuditLogTest, FirstOpenCreatesOwnerOnlyFilesAndTheFirstRecordLinksToGenesis) {
  auto log = open(log_path(), head_path());
  ASSERT_TRUE(log.has_value()) << display(log.error());
  EXPECT_EQ(read_all(head_path()), R"({"seq":0,"hash":")" + zeros + R"("})");
  EXPECT_EQ(read_all(log_path()), "");
  EXPECT_EQ(mode_of(tmp_ / "data"), 0700u);
  EXPECT_EQ(mode_of(tmp_ / "config"), 0700u);
  EXPECT_EQ(mode_of(log_path()), 0600u);
  EXPECT_EQ(mode_of(head_path()), 0600u);

  auto first = write_record(*log, event(1));
  ASSERT_TRUE(first.has_value()) << display(first.error());
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(first->prev_hash, zeros);
  EXPECT_EQ(first->hash, record_hash(1, first->ts, first->event, zeros));
  EXPECT_EQ(read_all(log_path()), first->to_line() + "\n");
  EXPECT_EQ(read_all(head_path()), R"({"seq":1,"hash":")" + first->hash + R"("})");
  EXPECT_EQ(log->last_seq, 1u);
}

TEST_F(AuditLogTest, CheckpointIsWrittenByOpenButNotByVerify) {
  auto records = make_log(5);
  fs::remove(head_path());
  EXPECT_EQ(verify_text(), "ok 5");
  EXPECT_FALSE(fs::exists(head_path()));
  EXPECT_EQ(open_text(), "ok 5");
  EXPECT_EQ(read_all(head_path()), R"({"seq":5,"hash":")" + records[4].hash + R"("})");
}

TEST_F(AuditLogTest, VerifyWithoutALog) {
  EXPECT_EQ(verify_text(), "ok 0");
  EXPECT_FALSE(fs::exists(tmp_ / "data"));  // verify creates nothing
  fs::create_directories(head_path().parent_path());
  write_all(head_path(), R"({"seq":3,"hash":"abc"})");
  EXPECT_EQ(verify_text(), "audit checkpoint mismatch: checkpoint is seq 3 / abc, log is seq 0 / " + zeros);
}

TEST_F(AuditLogTest, BlankLinesAndCarriageReturnsAreIgnored) {
  make_log(3);
  auto lines = split_lines(read_all(log_path()));
  write_all(log_path(), "\n  \t\n" + lines[0] + "\r\n\n" + lines[1] + "\r\n \xE3\x80\x80\n" + lines[2] + "\n\n");
  EXPECT_EQ(verify_text(), "ok 3");
  auto log = open(log_path(), head_path());
  ASSERT_TRUE(log.has_value()) << display(log.error());
  auto last = tail(*log, 2);
  ASSERT_TRUE(last.has_value()) << display(last.error());
  ASSERT_EQ(last->size(), 2u);
  EXPECT_EQ((*last)[0].seq, 2u);
  EXPECT_EQ((*last)[1].seq, 3u);
}

TEST_F(AuditLogTest, TamperingIsFound) {
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&, std::string&)> tamper;  // the lines, then the joined text
    std::function<std::string(const std::vector<AuditRecord>&)> expected;
  };
  const Case cases[] = {
      {"edit record 3 of 5",
       [](auto& lines, auto&) { lines[2].replace(lines[2].find(R"("outcome":"ok")"), 14, R"("outcome":"OK")"); },
       [](auto&) { return std::string("audit chain broken at seq 3"); }},
      {"delete line 3", [](auto& lines, auto&) { lines.erase(lines.begin() + 2); },
       [](auto&) { return std::string("audit chain broken at seq 4"); }},
      {"delete line 5", [](auto& lines, auto&) { lines.pop_back(); },
       [](const auto& r) {
         return "audit checkpoint mismatch: checkpoint is seq 5 / " + r[4].hash + ", log is seq 4 / " + r[3].hash;
       }},
      {"upper-case hash of line 2",
       [&](auto& lines, auto&) {
         auto at = lines[1].find(R"("hash":")") + 8;
         lines[1].replace(at, 64, upper(lines[1].substr(at, 64)));
       },
       [](auto&) { return std::string("audit chain broken at seq 2"); }},
      // Taken for an append cut short, but the checkpoint names the line that is gone.
      {"cut the last line short", [](auto&, auto& text) { text.resize(text.size() - 30); },
       [](const auto& r) {
         return "audit checkpoint mismatch: checkpoint is seq 5 / " + r[4].hash + ", log is seq 4 / " + r[3].hash;
       }},
      {"swap lines 2 and 3", [](auto& lines, auto&) { std::swap(lines[1], lines[2]); },
       [](auto&) { return std::string("audit chain broken at seq 3"); }},
      {"a line that is no record", [](auto& lines, auto&) { lines.insert(lines.begin() + 3, "{\"seq\":4}"); },
       [](auto&) { return std::string("audit chain broken at seq 4"); }},
      {"edit the checkpoint",
       [this](auto&, auto&) { write_all(head_path(), R"({"seq":5,"hash":")" + zeros + R"("})"); },
       [](const auto& r) {
         return "audit checkpoint mismatch: checkpoint is seq 5 / " + zeros + ", log is seq 5 / " + r[4].hash;
       }},
      {"invalid UTF-8", [](auto& lines, auto&) { lines[1] += "\xff"; },
       [this](auto&) { return "io error at " + log_path().string() + ": stream did not contain valid UTF-8"; }},
      // In a line that is otherwise as the log writes it: the fault of the text, not of the chain.
      {"invalid UTF-8 inside a string",
       [](auto& lines, auto&) { lines[1].replace(lines[1].find(R"("outcome":"ok")"), 14, "\"outcome\":\"o\xC3\""); },
       [this](auto&) { return "io error at " + log_path().string() + ": stream did not contain valid UTF-8"; }},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp_.path());
    fs::create_directories(tmp_.path());
    auto records = make_log(5);
    auto lines = split_lines(read_all(log_path()));
    std::string text = read_all(log_path());
    c.tamper(lines, text);
    if (text == read_all(log_path())) {  // the case changed lines, not the text as a whole
      text = join_lines(lines);
    }
    write_all(log_path(), text);
    EXPECT_EQ(verify_text(), c.expected(records)) << c.name;
    EXPECT_EQ(open_text(), c.expected(records)) << c.name;
  }
}

// A writer stopped in the middle of its line leaves part of it, before any checkpoint names it: opening the log
// (or appending from another process) cuts it off, wherever the line was cut; in the middle of the log it is a
// fault.
TEST_F(AuditLogTest, ALineCutShortAtTheEndIsCutOff) {
  auto records = make_log(4);
  const std::string whole = read_all(log_path());
  AuditEvent next = event(5);
  next.target = "fichier \xC3\xA9t\xC3\xA9 \xE2\x82\xAC";  // a cut can fall inside a character
  AuditRecord fifth{5, base::text::Timestamp{1714979289, 0}, next, records[3].hash, ""};
  fifth.hash = record_hash(fifth.seq, fifth.ts, fifth.event, fifth.prev_hash);
  const std::string line = fifth.to_line();
  for (std::size_t cut = 1; cut < line.size(); ++cut) {
    const std::string torn = whole + line.substr(0, cut);
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");

    write_all(log_path(), torn);
    EXPECT_EQ(verify_text(), "ok 4");
    EXPECT_EQ(read_all(log_path()), torn);  // verification writes nothing
    EXPECT_EQ(open_text(), "ok 4");
    EXPECT_EQ(read_all(log_path()), whole);

    // A writer that opened the log before the other was stopped.
    auto log = open(log_path(), head_path());
    ASSERT_TRUE(log.has_value()) << display(log.error());
    write_all(log_path(), torn);
    auto shown = tail(*log, 2);
    ASSERT_TRUE(shown.has_value()) << display(shown.error());
    ASSERT_EQ(shown->size(), 2u);
    EXPECT_EQ(shown->back().seq, 4u);
    auto appended = write_record(*log, event(6));
    ASSERT_TRUE(appended.has_value()) << display(appended.error());
    EXPECT_EQ(appended->seq, 5u);
    EXPECT_EQ(appended->prev_hash, records[3].hash);
    EXPECT_EQ(read_all(log_path()), whole + appended->to_line() + "\n");
    EXPECT_EQ(verify_text(), "ok 5");
    write_all(head_path(), R"({"seq":4,"hash":")" + records[3].hash + R"("})");

    // Followed by a record, the part of a line is no longer the end of an append.
    write_all(log_path(), torn + "\n" + line + "\n");
    const std::string broken = verify_text();
    EXPECT_TRUE(broken == "audit chain broken at seq 5" ||
                broken == "io error at " + log_path().string() + ": stream did not contain valid UTF-8")
        << broken;
    EXPECT_EQ(open_text(), broken);
    EXPECT_EQ(read_all(log_path()), torn + "\n" + line + "\n");
  }
}

TEST_F(AuditLogTest, SequenceMustStartAtOneAndGrowByOne) {
  // Records with valid hashes but a wrong sequence, built through the record writer itself.
  auto chain = [](std::vector<std::uint64_t> seqs) {
    std::string text;
    std::string prev = zeros;
    for (auto seq : seqs) {
      AuditRecord r{seq, base::text::Timestamp{1714979289, 0}, event(static_cast<int>(seq)), prev, ""};
      r.hash = record_hash(r.seq, r.ts, r.event, r.prev_hash);
      text += r.to_line() + "\n";
      prev = r.hash;
    }
    return text;
  };
  fs::create_directories(log_path().parent_path());
  write_all(log_path(), chain({0, 1}));
  EXPECT_EQ(verify_text(), "audit chain broken at seq 0");
  write_all(log_path(), chain({1, 2, 4}));
  EXPECT_EQ(verify_text(), "audit chain broken at seq 4");
  write_all(log_path(), chain({1, 2, 3}));
  EXPECT_EQ(verify_text(), "ok 3");
}

TEST_F(AuditLogTest, Tail) {
  make_log(4);
  auto log = open(log_path(), head_path());
  ASSERT_TRUE(log.has_value());
  struct Case {
    std::size_t n;
    std::vector<std::uint64_t> seqs;
  };
  const Case cases[] = {{0, {}}, {1, {4}}, {3, {2, 3, 4}}, {10, {1, 2, 3, 4}}};
  for (const auto& c : cases) {
    auto got = tail(*log, c.n);
    ASSERT_TRUE(got.has_value()) << display(got.error());
    std::vector<std::uint64_t> seqs;
    for (const auto& r : *got) seqs.push_back(r.seq);
    EXPECT_EQ(seqs, c.seqs) << c.n;
  }

  // A bad line among the last n fails; before them it is not noticed.
  auto lines = split_lines(read_all(log_path()));
  lines.insert(lines.begin() + 1, R"({"seq":"x"})");
  write_all(log_path(), join_lines(lines));
  EXPECT_EQ(tail(*log, 3).value().size(), 3u);
  auto bad = tail(*log, 4);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(display(bad.error()), "invalid type: string \"x\", expected u64 at line 1 column 10");

  // A last record without its line feed is shown; part of a line there is not.
  auto text = read_all(log_path());
  write_all(log_path(), text.substr(0, text.size() - 1));
  auto last = tail(*log, 1);
  ASSERT_TRUE(last.has_value()) << display(last.error());
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ(last->front().seq, 4u);
  EXPECT_EQ(tail(*log, 0).value().size(), 0u);
  write_all(log_path(), text + R"({"seq":5,"ts":"2024)");
  EXPECT_EQ(tail(*log, 2).value().back().seq, 4u);

  fs::remove(log_path());
  EXPECT_TRUE(tail(*log, 3).value().empty());
}

TEST_F(AuditLogTest, AppendsOfTwoWritersContinueOneChain) {
  auto a = open(log_path(), head_path());
  auto b = open(log_path(), head_path());
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(write_record(*a, event(1)).has_value());
  ASSERT_TRUE(write_record(*b, event(2)).has_value());
  ASSERT_TRUE(write_record(*b, event(3)).has_value());
  auto fourth = write_record(*a, event(4));
  ASSERT_TRUE(fourth.has_value()) << display(fourth.error());
  EXPECT_EQ(fourth->seq, 4u);
  EXPECT_EQ(verify_text(), "ok 4");
}

TEST_F(AuditLogTest, AWriterThatFindsTheLogChangedChecksTheLastLine) {
  auto a = open(log_path(), head_path());
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(write_record(*a, event(1)).has_value());
  {
    auto b = open(log_path(), head_path());
    ASSERT_TRUE(b.has_value());
    auto second = write_record(*b, event(2));
    ASSERT_TRUE(second.has_value());
    // The other writer's checkpoint is then replaced by one that does not match its last line.
    write_all(head_path(), R"({"seq":1,"hash":"abc"})");
    auto refused = write_record(*a, event(3));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(display(refused.error()), "audit checkpoint mismatch: checkpoint is seq 1 / abc, log is seq 2 / " +
                                            second->hash);
  }
  // A last line whose hash does not match its content is refused too, whatever the checkpoint says.
  auto lines = split_lines(read_all(log_path()));
  lines.back().replace(lines.back().find(R"("outcome":"ok")"), 14, R"("outcome":"no")");
  write_all(log_path(), join_lines(lines));
  auto broken = write_record(*a, event(3));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(display(broken.error()), "audit chain broken at seq 2");
}

TEST_F(AuditLogTest, AFailedAppendLeavesTheLogAsItWas) {
  auto log = open(log_path(), head_path());
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE(write_record(*log, event(1)).has_value());
  const std::string before = read_all(log_path());
  const std::string head_before = read_all(head_path());

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = before.size() + 20;  // room for part of the next line only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = write_record(*log, event(2));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(display(failed.error()).starts_with("io error at " + log_path().string() + ": "));
  EXPECT_EQ(read_all(log_path()), before);
  EXPECT_EQ(read_all(head_path()), head_before);
  EXPECT_EQ(log->last_seq, 1u);

  auto next = write_record(*log, event(3));
  ASSERT_TRUE(next.has_value()) << display(next.error());
  EXPECT_EQ(next->seq, 2u);
  EXPECT_EQ(verify_text(), "ok 2");
}

TEST_F(AuditLogTest, AFailedCheckpointReplacementCutsItsLineBack) {
  auto log = open(log_path(), head_path());
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE(write_record(*log, event(1)).has_value());
  const std::string before = read_all(log_path());
  // Nothing can be renamed over a folder that holds a file.
  fs::remove(head_path());
  fs::create_directories(head_path() / "x");
  auto r = write_record(*log, event(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(display(r.error()).starts_with("io error at " + head_path().string() + ": ")) << display(r.error());
  // Reported as failed, so nothing of it stays: no line, no temporary file, the head where it was.
  EXPECT_EQ(read_all(log_path()), before);
  EXPECT_EQ(log->last_seq, 1u);
  for (const auto& entry : fs::directory_iterator(head_path().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "audit-head.json");
  }
  fs::remove_all(head_path());
  auto next = write_record(*log, event(3));
  ASSERT_TRUE(next.has_value()) << display(next.error());
  EXPECT_EQ(next->seq, 2u);
  EXPECT_EQ(verify_text(), "ok 2");
}

TEST_F(AuditLogTest, ConcurrentAppendsOfOneProcessTakeTurns) {
  auto opened = open(log_path(), head_path());
  ASSERT_TRUE(opened.has_value());
  base::rt::Locked<AuditLog> log(std::move(*opened));
  auto runtime = base::rt::Runtime::multi_thread(4);
  auto seqs = runtime.block_on([&]() -> base::rt::Task<std::vector<std::uint64_t>> {
    std::vector<base::rt::JoinHandle<std::vector<std::uint64_t>>> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.push_back(base::rt::spawn([&log, t]() -> base::rt::Task<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> mine;
        for (int i = 0; i < 10; ++i) {
          auto r = co_await append(log, event(t * 10 + i));
          mine.push_back(r ? r->seq : 0);
        }
        co_return mine;
      }));
    }
    std::vector<std::uint64_t> all;
    for (auto& task : tasks) {
      auto mine = co_await task.join();
      if (mine) all.insert(all.end(), mine->begin(), mine->end());
    }
    co_return all;
  });
  ASSERT_TRUE(seqs.has_value());
  std::sort(seqs->begin(), seqs->end());
  std::vector<std::uint64_t> expected(40);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(*seqs, expected);
  EXPECT_EQ(verify_text(), "ok 40");
}

TEST_F(AuditLogTest, TwoProcessesAppendingToOneLogLeaveOneChain) {
  ASSERT_TRUE(open(log_path(), head_path()).has_value());
  constexpr int per_process = 500;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto log = open(log_path(), head_path());
      if (!log) ::_exit(2);
      for (int i = 0; i < per_process; ++i) {
        if (!write_record(*log, event(p * per_process + i))) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(verify_text(), "ok 1000");
}

// Names and titles with bytes that are not UTF-8 are written mended, so the log always reads back.
TEST_F(AuditLogTest, TextThatIsNotUtf8IsMendedBeforeItIsHashed) {
  auto log = open(log_path(), head_path());
  ASSERT_TRUE(log.has_value());
  const std::string latin1 = "caf\xE9.txt";
  const std::string mended = "caf\xEF\xBF\xBD.txt";
  AuditEvent raw{Actor::service(base::text::Uuid::new_v4(), "bot \xC3"), "file.write\xFF", latin1, "ok\x80",
                 json::Value(json::Object{{"title", json::Value("win\xED\xA0\x80")},
                                          {"b\xFE", json::Value(json::Array{json::Value("\xC0\xAF")})},
                                          {"b\xFF", json::Value(1)},
                                          {"a", json::Value(2)}})};
  auto written = write_record(*log, raw);
  ASSERT_TRUE(written.has_value()) << display(written.error());
  auto second = write_record(*log, event(2));
  ASSERT_TRUE(second.has_value());

  EXPECT_TRUE(base::text::is_valid_utf8(read_all(log_path())));
  EXPECT_EQ(verify_text(), "ok 2");
  EXPECT_EQ(open_text(), "ok 2");
  auto back = tail(*log, 2);
  ASSERT_TRUE(back.has_value()) << display(back.error());
  const AuditEvent& e = (*back)[0].event;
  EXPECT_EQ(e.target, mended);
  EXPECT_EQ(e.action, "file.write\xEF\xBF\xBD");
  EXPECT_EQ(e.outcome, "ok\xEF\xBF\xBD");
  EXPECT_EQ(std::get<Actor::Service>(e.actor.value).name, "bot \xEF\xBF\xBD");
  // Both bad keys become "b\uFFFD"; the later one wins, as in any object.
  EXPECT_EQ(json::to_string(e.detail),
            "{\"a\":2,\"b\xEF\xBF\xBD\":1,\"title\":\"win\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_EQ((*back)[0], *written);
}

TEST_F(AuditLogTest, AnAppendAfterALastLineWithoutLineFeedStartsANewLine) {
  make_log(2);
  std::string text = read_all(log_path());
  text.pop_back();
  write_all(log_path(), text);
  EXPECT_EQ(verify_text(), "ok 2");
  auto log = open(log_path(), head_path());
  ASSERT_TRUE(log.has_value()) << display(log.error());
  auto third = write_record(*log, event(3));
  ASSERT_TRUE(third.has_value()) << display(third.error());
  EXPECT_EQ(read_all(log_path()), text + "\n" + third->to_line() + "\n");
  EXPECT_EQ(verify_text(), "ok 3");
  EXPECT_EQ(open_text(), "ok 3");
}

// An append stopped between its line and its checkpoint leaves the checkpoint one record behind: opening (and
// the next append of another writer) moves it forward. Anything else still fails.
TEST_F(AuditLogTest, ACheckpointOneRecordBehindIsMovedForward) {
  struct Case {
    const char* name;
    int behind;            // records the checkpoint lags
    bool wrong_hash;       // the right seq, but not the hash of that record
    std::string expected;  // of verify and of open
  };
  const Case cases[] = {
      {"one behind", 1, false, "ok 4"},
      {"one behind with another hash", 1, true, "mismatch"},
      {"two behind", 2, false, "mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path());
    fs::create_directories(tmp_.path());
    auto records = make_log(4);
    const auto& kept = records[3 - c.behind];
    const std::string stale = checkpoint(kept.seq, c.wrong_hash ? records[0].hash : kept.hash);
    write_all(head_path(), stale);
    const std::string verified = verify_text();
    const std::string opened = open_text();
    if (c.expected == "mismatch") {
      EXPECT_TRUE(verified.starts_with("audit checkpoint mismatch: ")) << verified;
      EXPECT_EQ(opened, verified);
      EXPECT_EQ(read_all(head_path()), stale);
    } else {
      EXPECT_EQ(verified, c.expected);
      EXPECT_EQ(opened, c.expected);
      EXPECT_EQ(read_all(head_path()), checkpoint(4, records[3].hash));
    }
  }

  // A writer that shares the log finds it one behind another writer's last line and goes on from there.
  fs::remove_all(tmp_.path());
  fs::create_directories(tmp_.path());
  auto a = open(log_path(), head_path());
  auto b = open(log_path(), head_path());
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto first = write_record(*a, event(1));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(write_record(*b, event(2)).has_value());
  write_all(head_path(), checkpoint(1, first->hash));  // as if b had been stopped before its checkpoint
  auto third = write_record(*a, event(3));
  ASSERT_TRUE(third.has_value()) << display(third.error());
  EXPECT_EQ(third->seq, 3u);
  EXPECT_EQ(verify_text(), "ok 3");
}

// Processes killed at any point of their appends leave a log that opens.
TEST_F(AuditLogTest, AWriterKilledDuringItsAppendsLeavesALogThatOpens) {
  ASSERT_TRUE(open(log_path(), head_path()).has_value());
  kill_writers_in_turn(0, [](int round) { return 2000 + 1500 * (round % 5); }, [](AuditLog& log) {
    for (int i = 0;; ++i) {
      if (!write_record(log, event(i))) ::_exit(3);
    }
  });
}

// Appends written together leave, when stopped between their lines and their checkpoint, the checkpoint behind
// by several records and the new one under its temporary name: opening, verifying and another writer take that
// for what it is. Without such a file, or with one that does not fit the log, it stays a mismatch.
TEST_F(AuditLogTest, AppendsWrittenTogetherAndStoppedBeforeTheirCheckpointAreMovedForward) {
  struct Case {
    const char* name;
    std::uint64_t at;          // the checkpoint's seq, of a log of 5
    bool checkpoint_wrong;     // the hash of another record
    std::optional<std::uint64_t> pending;  // the seq the temporary checkpoint names
    bool pending_wrong;        // and the hash of another record
    bool moved_forward;
  };
  const Case cases[] = {
      {"stopped before the rename", 2, false, 5, false, true},
      {"stopped inside the write of the lines", 2, false, 7, false, true},
      {"no temporary checkpoint", 2, false, std::nullopt, false, false},
      {"a temporary checkpoint behind the log", 2, false, 4, false, false},
      {"a temporary checkpoint of another record", 2, false, 5, true, false},
      {"a checkpoint that is not in the chain", 2, true, 5, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path());
    fs::create_directories(tmp_.path());
    auto records = make_log(5);
    const auto hash_of = [&](std::uint64_t seq) {
      return seq <= records.size() ? records[seq - 1].hash : std::string(64, 'a');
    };
    const std::string stale = checkpoint(c.at, c.checkpoint_wrong ? records[0].hash : hash_of(c.at));
    write_all(head_path(), stale);
    fs::path temp;
    if (c.pending) {
      temp = base::fs::temp_path_unique(head_path(), "tmp-");
      write_all(temp, checkpoint(*c.pending, c.pending_wrong ? records[0].hash : hash_of(*c.pending)));
    }
    const std::string verified = verify_text();
    EXPECT_EQ(read_all(head_path()), stale);  // verification writes nothing
    if (c.moved_forward) {
      EXPECT_EQ(verified, "ok 5");
      EXPECT_EQ(open_text(), "ok 5");
      EXPECT_EQ(read_all(head_path()), checkpoint(5, records[4].hash));
      EXPECT_FALSE(fs::exists(temp));
    } else {
      EXPECT_TRUE(verified.starts_with("audit checkpoint mismatch: ")) << verified;
      EXPECT_EQ(open_text(), verified);
      EXPECT_EQ(read_all(head_path()), stale);
    }
  }

  // A writer that shares the log finds another one stopped so, and goes on from its last line.
  fs::remove_all(tmp_.path());
  fs::create_directories(tmp_.path());
  auto a = open(log_path(), head_path());
  auto b = open(log_path(), head_path());
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto first = write_record(*a, event(1));
  ASSERT_TRUE(first.has_value());
  std::string last_of_b;
  for (int i = 2; i <= 4; ++i) {
    auto r = write_record(*b, event(i));
    ASSERT_TRUE(r.has_value());
    last_of_b = r->hash;
  }
  write_all(head_path(), checkpoint(1, first->hash));
  write_all(base::fs::temp_path_unique(head_path(), "tmp-"), checkpoint(4, last_of_b));
  auto fifth = write_record(*a, event(5));
  ASSERT_TRUE(fifth.has_value()) << display(fifth.error());
  EXPECT_EQ(fifth->seq, 5u);
  EXPECT_EQ(verify_text(), "ok 5");
  EXPECT_TRUE(base::fs::find_temps(head_path(), "tmp-").empty());
}

// Writers of several processes, each with appends of many tasks written together, leave one chain; so do those
// killed at any moment, the log opening after each.
TEST_F(AuditLogTest, AppendsWrittenTogetherKeepOneChainAcrossProcessesAndKills) {
  ASSERT_TRUE(open(log_path(), head_path()).has_value());
  constexpr int processes = 3, writers = 8, each = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto opened = open(log_path(), head_path());
      if (!opened) ::_exit(2);
      base::rt::Locked<AuditLog> log(std::move(*opened));
      auto seqs = append_at_once(log, writers, each);
      const bool all = seqs.size() == writers * each && std::count(seqs.begin(), seqs.end(), 0u) == 0;
      ::_exit(all ? 0 : 3);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::uint64_t records = processes * writers * each;
  ASSERT_EQ(verify_text(), "ok " + std::to_string(records));

  kill_writers_in_turn(records, [](int round) { return 20'000 + 7'000 * (round % 6); }, [](AuditLog& opened) {
    base::rt::Locked<AuditLog> log(std::move(opened));
    append_at_once(log, 16, 1'000'000);
  });
}

// A disk that takes no more fails every append of the group, and leaves nothing of them.
TEST_F(AuditLogTest, AppendsWrittenTogetherFailTogetherOnAFullDisk) {
  auto opened = open(log_path(), head_path());
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(write_record(*opened, event(1)).has_value());
  base::rt::Locked<AuditLog> log(std::move(*opened));
  const std::string before = read_all(log_path());
  const std::string head_before = read_all(head_path());

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = before.size() + 200;  // room for part of the group's lines only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = append_at_once(log, 8, 1);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(failed, std::vector<std::uint64_t>(8, 0));
  EXPECT_EQ(read_all(log_path()), before);
  EXPECT_EQ(read_all(head_path()), head_before);
  EXPECT_EQ(append_at_once(log, 1, 1), std::vector<std::uint64_t>{2});
  EXPECT_EQ(verify_text(), "ok 2");
}

TEST_F(AuditLogTest, StaleCheckpointTemporariesAreRemovedAtOpen) {
  make_log(1);
  const auto folder = head_path().parent_path();
  const auto stale = base::fs::temp_path_unique(head_path(), "tmp-");
  write_all(stale, R"({"seq":7,"hash":"x"})");
  write_all(folder / "audit-head.tmp-keep", "not one of ours");
  write_all(folder / "notes.txt", "other");
  EXPECT_EQ(open_text(), "ok 1");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(folder / "audit-head.tmp-keep"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

// Links planted at the log would send the records elsewhere: every kind is refused, and nothing is written
// through it.
TEST_F(AuditLogTest, ALinkInPlaceOfTheLogIsRefused) {
  const fs::path elsewhere = tmp_ / "elsewhere.txt";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* text;
  };
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_symlink(elsewhere, log_path()); },
       "a symbolic link stands in place of the file; it is not followed"},
      {"dangling symbolic link",
       [&] {
         fs::remove(elsewhere);
         fs::create_symlink(elsewhere, log_path());
       },
       "a symbolic link stands in place of the file; it is not followed"},
      {"hard link", [&] { fs::create_hard_link(elsewhere, log_path()); },
       "the file has other hard links; nothing is written through them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path());
    fs::create_directories(log_path().parent_path());
    write_all(elsewhere, "");
    c.plant();
    const std::string expected = "io error at " + log_path().string() + ": " + c.text;
    EXPECT_EQ(open_text(), expected);
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(read_all(elsewhere), "");
    }
    if (std::string_view(c.name) != "hard link") {
      EXPECT_EQ(verify_text(), expected);
    }
  }
}

TEST_F(AuditLogTest, LooseNodeFoldersAreMadePrivateAndForeignOnesRefused) {
  const auto folder = log_path().parent_path();
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(open_text(), "ok 0");
  EXPECT_EQ(mode_of(folder), 0700u);

  if (::chown(folder.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a folder to another user here";
  EXPECT_EQ(open_text(), "io error at " + folder.string() +
                             ": the folder belongs to another user; refusing to keep the node's files there");
}

}  // namespace
}  // namespace edge::audit
