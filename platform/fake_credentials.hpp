// An in-process credential store for tests; built into the library of test stand-ins (platform-fakes), never
// into the shipped one.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credentials.hpp"

namespace platform::credentials {

// An in-process store for tests. `fault`, when set, is asked before every operation and may fail it.
class MemoryBackend final : public Backend {
 public:
  enum class Op { Read, Write, Remove };
  using Fault = std::function<std::optional<Error>(Op op, std::string_view name)>;

  std::string_view kind() const override { return "memory"; }

  void set_fault(Fault fault);
  // Entries by name, for tests to inspect and to prepare.
  std::map<std::string, std::string> entries() const;
  void put(std::string_view name, std::string_view secret);

 protected:
  std::expected<std::optional<std::string>, Error> do_read(const Entry& entry) override;
  std::expected<void, Error> do_write(const Entry& entry, std::string_view secret) override;
  std::expected<void, Error> do_remove(const Entry& entry) override;

 private:
  std::optional<Error> check(Op op, const Entry& entry);

  mutable std::mutex mutex_;
  Fault fault_;
  std::map<std::string, std::string> by_user_;
};

}  // namespace platform::credentials
