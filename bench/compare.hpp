// Side-by-side measurement of our code and its peers in one process.
//
// Every case of a table runs once per round, the rounds interleaved, so that a change of load on a shared
// machine touches all of them alike; each figure is the median of its rounds. A round repeats the case's work
// until it has run for at least the round time. Run the executable pinned to one core (taskset -c N).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

#ifdef VELMOR_BENCH_ALLOCATOR
inline constexpr const char* kAllocator = VELMOR_BENCH_ALLOCATOR;
#else
inline constexpr const char* kAllocator = "unknown";
#endif

struct Settings {
  int rounds = 7;
  std::chrono::milliseconds round_time{200};
};

// VELMOR_BENCH_ROUNDS and VELMOR_BENCH_ROUND_MS change the defaults.
inline Settings settings() {
  Settings s;
  if (const char* r = std::getenv("VELMOR_BENCH_ROUNDS")) s.rounds = std::max(1, std::atoi(r));
  if (const char* t = std::getenv("VELMOR_BENCH_ROUND_MS")) s.round_time = std::chrono::milliseconds(std::max(1, std::atoi(t)));
  return s;
}

// One table: rows (inputs) by columns (implementations); the first column is ours and every other figure is
// shown with ours/theirs beside it. A cell's work returns the amount it handled (bytes, records, requests).
class Table {
 public:
  Table(std::string title, std::string unit, double unit_scale) : title_(std::move(title)), unit_(std::move(unit)), scale_(unit_scale) {}

  void add(const std::string& row, const std::string& column, std::function<double()> work) {
    if (std::find(rows_.begin(), rows_.end(), row) == rows_.end()) rows_.push_back(row);
    if (std::find(columns_.begin(), columns_.end(), column) == columns_.end()) columns_.push_back(column);
    cells_.push_back({row, column, std::move(work), {}});
  }

  void run(const Settings& s = settings()) {
    using clock = std::chrono::steady_clock;
    for (auto& c : cells_) c.work();  // warm up: caches, lazily built inputs, first allocations
    for (int round = 0; round < s.rounds; ++round) {
      for (auto& c : cells_) {
        double amount = 0;
        const auto start = clock::now();
        auto now = start;
        do {
          amount += c.work();
          now = clock::now();
        } while (now - start < s.round_time);
        c.rates.push_back(amount / std::chrono::duration<double>(now - start).count() / scale_);
      }
    }
    print(s);
  }

 private:
  struct Cell {
    std::string row, column;
    std::function<double()> work;
    std::vector<double> rates;
  };

  const Cell* find(const std::string& row, const std::string& column) const {
    for (const auto& c : cells_)
      if (c.row == row && c.column == column) return &c;
    return nullptr;
  }

  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

  void print(const Settings& s) const {
    std::printf("\n%s (%s, median of %d interleaved rounds of %lld ms; allocator %s)\n", title_.c_str(), unit_.c_str(),
                s.rounds, static_cast<long long>(s.round_time.count()), kAllocator);
    std::printf("%-28s", "");
    for (std::size_t i = 0; i < columns_.size(); ++i)
      std::printf(i == 0 ? "%12s" : "%22s", columns_[i].c_str());
    std::printf("\n");
    for (const auto& row : rows_) {
      std::printf("%-28s", row.c_str());
      const Cell* ours = find(row, columns_.front());
      const double mine = ours ? median(ours->rates) : 0;
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        const Cell* c = find(row, columns_[i]);
        if (!c) {
          std::printf(i == 0 ? "%12s" : "%22s", "-");
          continue;
        }
        const double v = median(c->rates);
        if (i == 0) {
          std::printf("%12.1f", v);
        } else {
          char cell[64];
          std::snprintf(cell, sizeof cell, "%.1f (%.2fx)", v, ours && v > 0 ? mine / v : 0.0);
          std::printf("%22s", cell);
        }
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }

  std::string title_, unit_;
  double scale_;
  std::vector<std::string> rows_, columns_;
  std::vector<Cell> cells_;
};

}  // namespace bench
