#include "platform/sandbox.hpp"

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/sys/library.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

#include "base/crypto/digest.hpp"
#include "base/fs/files.hpp"
#include "base/rt/blocking.hpp"
#include "base/rt/select.hpp"
#include "base/text/uuid.hpp"
#include "platform/process.hpp"

namespace platform::sandbox {

namespace rt = base::rt;
namespace fs = std::filesystem;
using process::Fd;

namespace {

// Rights and scopes of Landlock ABIs newer than the kernel headers of the build machine.
constexpr std::uint64_t kFsTruncate = 1ULL << 14;   // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;   // ABI 5
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;    // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

// The ruleset attribute as ABI 6 knows it; older kernels are given the prefix they know.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

int landlock_create_ruleset(const RulesetAttr* attr, std::size_t size, std::uint32_t flags) {
  return static_cast<int>(::syscall(SYS_landlock_create_ruleset, attr, size, flags));
}
int landlock_add_rule(int ruleset, const landlock_path_beneath_attr& rule) {
  return static_cast<int>(::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0));
}
int landlock_restrict_self(int ruleset) { return static_cast<int>(::syscall(SYS_landlock_restrict_self, ruleset, 0)); }

// Where the programs and libraries of the system live; the program may read them, nothing more.
constexpr std::array<const char*, 8> kSystemFolders = {"/usr", "/lib", "/lib64", "/lib32", "/libx32",
                                                       "/bin", "/sbin", "/etc"};

constexpr std::string_view kRunFolderPrefix = "velmor.edge.sandbox.";
constexpr std::chrono::seconds kKillGrace{5};

std::string failed(std::string_view step, int error) {
  return fmt::format("{} failed: {} (os error {})", step, std::system_category().message(error), error);
}

// The child's set-up steps, numbered as PreExecFailure reports them.
enum ChildStep : int {
  kCoreLimit = 1,
  kSandboxUser,
  kUserNamespace,
  kUserNamespaceMap,
  kNetworkNamespace,
  kNoNewPrivileges,
  kLandlock,
  kMemoryLimit,
  kSeccomp,
};

std::string_view child_step_name(int step) {
  switch (step) {
    case kCoreLimit: return "core file limit";
    case kSandboxUser: return "switch to the sandbox user";
    case kUserNamespace: return "user namespace";
    case kUserNamespaceMap: return "user namespace map";
    case kNetworkNamespace: return "network namespace";
    case kNoNewPrivileges: return "no_new_privs";
    case kLandlock: return "Landlock restrict";
    case kMemoryLimit: return "memory limit";
    case kSeccomp: return "seccomp filter";
    default: return "sandbox set-up";
  }
}

std::string spawn_failure_text(const process::SpawnError& e) {
  switch (e.step) {
    case process::SpawnStep::pre_exec: return failed(child_step_name(e.pre_exec_step), e.error);
    case process::SpawnStep::exec: return failed("exec sandboxed program", e.error);
    default: return failed("start sandboxed program", e.error);
  }
}

// libseccomp is opened when the first filter is made, not at start-up (see base/sys/library.hpp).
#define VELMOR_SECCOMP_SYMBOLS(F) \
  F(library, seccomp_init) \
  F(library, seccomp_release) \
  F(library, seccomp_rule_add) \
  F(library, seccomp_attr_set) \
  F(library, seccomp_export_bpf)

struct Seccomp {
  VELMOR_SECCOMP_SYMBOLS(VELMOR_LIBRARY_MEMBER)
};

std::expected<Seccomp, std::string> open_seccomp() {
  static base::sys::Library library("libseccomp.so.2");
  Seccomp table;
  VELMOR_SECCOMP_SYMBOLS(VELMOR_LIBRARY_BIND)
  return table;
}

const std::expected<Seccomp, std::string>& seccomp_library() {
  static const std::expected<Seccomp, std::string> opened = open_seccomp();
  return opened;
}

// Only after `seccomp_library()` has succeeded.
const Seccomp& seccomp() { return *seccomp_library(); }

// The seccomp program, made once by libseccomp in this process and loaded by each child with one system call
// (libseccomp itself allocates, which a child of a threaded process must not).
struct Filter {
  std::vector<sock_filter> code;
  sock_fprog program() const { return {static_cast<unsigned short>(code.size()), const_cast<sock_filter*>(code.data())}; }
};

std::expected<Filter, std::string> build_filter() {
  const auto fail = [](int error) { return std::unexpected(failed("seccomp filter", error)); };
  if (const auto& library = seccomp_library(); !library) return std::unexpected(library.error());
  scmp_filter_ctx ctx = seccomp().seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) return fail(ENOMEM);
  struct Release {
    scmp_filter_ctx ctx;
    ~Release() { seccomp().seccomp_release(ctx); }
  } release{ctx};
  // One active process: no new process by any call. Threads stay possible.
  int rc = seccomp().seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(fork), 0);
  if (rc == 0) rc = seccomp().seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(vfork), 0);
  if (rc == 0) {
    rc = seccomp().seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, static_cast<scmp_datum_t>(CLONE_THREAD), 0));
  }
  // clone3 passes its flags in memory, which a filter cannot read.
  if (rc == 0) rc = seccomp().seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  // Local sockets reach the user's session bus, keyring and display, which identify peers by uid alone; a
  // user namespace that maps the uid to itself does not hide it. io_uring would open sockets past this filter.
  if (rc == 0) rc = seccomp().seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_EQ, AF_UNIX));
  if (rc == 0) rc = seccomp().seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), 0);
  // The child sets no_new_privs itself, before Landlock.
  if (rc == 0) rc = seccomp().seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0);
  if (rc != 0) return fail(-rc);

  Fd memory(::memfd_create("seccomp", MFD_CLOEXEC));
  if (!memory) return fail(errno);
  rc = seccomp().seccomp_export_bpf(ctx, memory.get());
  if (rc != 0) return fail(-rc);
  const off_t size = ::lseek(memory.get(), 0, SEEK_END);
  if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) return fail(EINVAL);
  Filter filter;
  filter.code.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
  if (::pread(memory.get(), filter.code.data(), static_cast<std::size_t>(size), 0) != size) return fail(EIO);
  return filter;
}

const std::expected<Filter, std::string>& filter() {
  static const std::expected<Filter, std::string> built = build_filter();
  return built;
}

// The program's ELF interpreter (the dynamic loader) named in its PT_INTERP header; none for a static program
// or anything that is not 64-bit ELF.
std::optional<std::string> elf_interpreter(std::string_view image) {
  Elf64_Ehdr header;
  if (image.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return std::nullopt;
  if (header.e_phentsize != sizeof(Elf64_Phdr)) return std::nullopt;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    const std::uint64_t at = header.e_phoff + i * sizeof(Elf64_Phdr);
    if (at > image.size() || image.size() - at < sizeof(Elf64_Phdr)) return std::nullopt;
    Elf64_Phdr ph;
    std::memcpy(&ph, image.data() + at, sizeof ph);
    if (ph.p_type != PT_INTERP) continue;
    if (ph.p_offset > image.size() || image.size() - ph.p_offset < ph.p_filesz || ph.p_filesz == 0) return std::nullopt;
    std::string path(image.substr(ph.p_offset, ph.p_filesz));
    if (const auto nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
    if (path.empty()) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

// Makes every folder below `path` ours to list and change again (links are never followed), so that whatever
// the program left behind can be removed.
void open_up(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  for (const auto& entry : fs::directory_iterator(path, ec)) open_up(entry.path());
}

// The run folder; removed with everything in it when dropped.
class RunFolder {
 public:
  RunFolder() = default;
  explicit RunFolder(fs::path path) : path_(std::move(path)) {}
  RunFolder(RunFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RunFolder& operator=(RunFolder&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  ~RunFolder() { remove(); }
  const fs::path& path() const { return path_; }

 private:
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) {
      open_up(path_);
      fs::remove_all(path_, ec);
    }
  }

  fs::path path_;
};

// What the parent prepares before the child starts: the folder with the staged copy and the three streams.
struct Staged {
  RunFolder folder;
  Fd stdin_file;
  Fd stdout_file;
  Fd stderr_file;
  std::optional<std::string> interpreter;
};

std::expected<Fd, std::string> create_file(const fs::path& path, int flags, std::string_view step) {
  Fd fd(::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(failed(step, errno));
  return fd;
}

std::expected<void, int> copy_program(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(errno);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!out) return std::unexpected(errno);
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(errno);
      done += w;
    }
  }
  if (::fchmod(out.get(), 0500) != 0 || ::fsync(out.get()) != 0) return std::unexpected(errno);
  if (::close(out.release()) != 0) return std::unexpected(errno);
  return {};
}

// Stages the program, checks the copy against the pinned digest and creates the streams. Blocking work.
std::expected<Staged, std::string> stage(const Request& request, bool hand_to_sandbox_user) {
  Staged staged;
  const fs::path folder = request.run_root / (std::string(kRunFolderPrefix) + base::text::Uuid::new_v4().to_simple());
  if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(failed("create sandbox folder", errno));
  staged.folder = RunFolder(folder);

  const fs::path payload = folder / "payload.exe";
  if (auto copied = copy_program(request.program, payload); !copied) {
    return std::unexpected(failed("stage sandbox executable", copied.error()));
  }
  // The copy is what runs, so the copy is what must match the digest that the caller checked and audits.
  auto image = base::fs::read_file(payload);
  if (!image) return std::unexpected(failed("stage sandbox executable", image.error().code.value()));
  if (base::crypto::sha256_hex(*image) != request.pinned_sha256) return std::unexpected(std::string(kStagedCopyChanged));
  staged.interpreter = elf_interpreter(*image);

  auto out = create_file(folder / "stdout.txt", O_RDWR, "stdout create");
  if (!out) return std::unexpected(out.error());
  auto err = create_file(folder / "stderr.txt", O_RDWR, "stderr create");
  if (!err) return std::unexpected(err.error());
  auto in = create_file(folder / "stdin.txt", O_RDONLY, "stdin create");
  if (!in) return std::unexpected(in.error());
  staged.stdout_file = std::move(*out);
  staged.stderr_file = std::move(*err);
  staged.stdin_file = std::move(*in);

  if (hand_to_sandbox_user) {
    for (const fs::path& p : {folder, payload, folder / "stdout.txt", folder / "stderr.txt", folder / "stdin.txt"}) {
      if (::lchown(p.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) {
        return std::unexpected(failed("hand sandbox folder to the sandbox user", errno));
      }
    }
  }
  return staged;
}

std::uint64_t handled_fs_access(int abi) {
  std::uint64_t all = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                      LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                      LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) all |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) all |= kFsTruncate;
  if (abi >= 5) all |= kFsIoctlDev;
  return all;
}

// The Landlock ruleset of one run, made in the parent; the child only enforces it.
std::expected<Fd, std::string> make_ruleset(int abi, const fs::path& folder, const std::optional<std::string>& interpreter) {
  RulesetAttr attr;
  attr.handled_access_fs = handled_fs_access(abi);
  std::size_t size = sizeof attr.handled_access_fs;
  if (abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size += sizeof attr.handled_access_net;
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size += sizeof attr.scoped;
  }
  Fd ruleset(landlock_create_ruleset(&attr, size, 0));
  if (!ruleset) return std::unexpected(failed("Landlock ruleset", errno));

  const auto add = [&](const char* path, std::uint64_t access, bool must_exist) -> std::expected<void, std::string> {
    Fd at(::open(path, O_PATH | O_CLOEXEC));
    if (!at) {
      if (!must_exist && (errno == ENOENT || errno == ENOTDIR)) return {};
      return std::unexpected(failed(fmt::format("Landlock rule for {}", path), errno));
    }
    const landlock_path_beneath_attr rule{access & attr.handled_access_fs, at.get()};
    if (landlock_add_rule(ruleset.get(), rule) != 0) {
      return std::unexpected(failed(fmt::format("Landlock rule for {}", path), errno));
    }
    return {};
  };
  constexpr std::uint64_t read = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  constexpr std::uint64_t read_write = read | LANDLOCK_ACCESS_FS_WRITE_FILE | kFsTruncate | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                       LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                       LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SYM |
                                       LANDLOCK_ACCESS_FS_REFER;
  constexpr std::uint64_t run = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE;
  for (const char* dir : kSystemFolders) {
    if (auto added = add(dir, read, false); !added) return std::unexpected(added.error());
  }
  if (auto added = add(folder.c_str(), read_write, true); !added) return std::unexpected(added.error());
  const fs::path payload = folder / "payload.exe";
  if (auto added = add(payload.c_str(), run, true); !added) return std::unexpected(added.error());
  // A missing interpreter is left to exec, which then names the failure.
  if (interpreter) {
    if (auto added = add(interpreter->c_str(), run, false); !added) return std::unexpected(added.error());
  }
  return ruleset;
}

// Everything the child's set-up reads, prepared in the parent: the child only makes system calls.
struct ChildSetup {
  pid_t parent = 0;
  bool switch_user = false;
  std::string uid_map;
  std::string gid_map;
  int ruleset = -1;
  sock_fprog filter{};
  rlim_t address_space = 0;
};

bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

// Runs in the child between fork and exec: system calls only.
std::optional<process::PreExecFailure> confine(const ChildSetup& s) {
  const auto fail = [](int step) { return process::PreExecFailure{errno, step}; };
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) return fail(kCoreLimit);
  if (s.switch_user) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
        ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
      return fail(kSandboxUser);
    }
    // A change of user clears the parent-death signal.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return fail(kSandboxUser);
    if (::getppid() != s.parent) {
      errno = ESRCH;
      return fail(kSandboxUser);
    }
  }
  // The maps are written through /proc/self, which belongs to root while the process is not dumpable (after a
  // change of user, for one). exec sets the flag anew for the program.
  if (::prctl(PR_SET_DUMPABLE, 1) != 0) return fail(kUserNamespaceMap);
  if (::unshare(CLONE_NEWUSER) != 0) return fail(kUserNamespace);
  if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", s.uid_map) ||
      !write_proc("/proc/self/gid_map", s.gid_map)) {
    return fail(kUserNamespaceMap);
  }
  if (::unshare(CLONE_NEWNET) != 0) return fail(kNetworkNamespace);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(kNoNewPrivileges);
  if (landlock_restrict_self(s.ruleset) != 0) return fail(kLandlock);
  const rlimit memory{s.address_space, s.address_space};
  if (::setrlimit(RLIMIT_AS, &memory) != 0) return fail(kMemoryLimit);
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &s.filter) != 0) return fail(kSeccomp);
  return std::nullopt;
}

std::expected<Output, std::string> read_output(int fd) {
  Output out;
  out.bytes.resize(kOutputCap + 1);
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    const ssize_t n = ::pread(fd, out.bytes.data() + got, out.bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failed("read sandbox output", errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.truncated = got > kOutputCap;
  out.bytes.resize(out.truncated ? kOutputCap : got);
  return out;
}

std::uint32_t exit_code_of(const process::ExitStatus& status) {
  if (status.code) return static_cast<std::uint32_t>(*status.code);
  return 128u + static_cast<std::uint32_t>(status.signal.value_or(0));
}

}  // namespace

std::expected<int, int> landlock_abi() {
  const int abi = landlock_create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) return std::unexpected(errno);
  return abi;
}

rt::Task<std::expected<Outcome, std::string>> run(Request request) {
  // Every facility is checked before anything is staged; a missing one ends the run here.
  const auto abi = landlock_abi();
  if (!abi) co_return std::unexpected(failed("Landlock", abi.error()));
  const auto& seccomp = filter();
  if (!seccomp) co_return std::unexpected(seccomp.error());

  const bool root = ::geteuid() == 0;
  // Blocking jobs own what they use: an abandoned run leaves them running to their end.
  auto shared_request = std::make_shared<const Request>(std::move(request));
  auto stage_job = [shared_request, root]() -> std::expected<std::shared_ptr<Staged>, std::string> {
    auto staged = stage(*shared_request, root);
    if (!staged) return std::unexpected(std::move(staged.error()));
    return std::make_shared<Staged>(std::move(*staged));
  };
  auto staging = co_await rt::spawn_blocking(std::move(stage_job));
  if (!staging) co_return std::unexpected(fmt::format("stage sandbox executable failed: {}", staging.error().message()));
  if (!*staging) co_return std::unexpected(staging->error());
  std::shared_ptr<Staged> staged = std::move(**staging);
  const Request& req = *shared_request;
  const fs::path& folder = staged->folder.path();

  auto ruleset = make_ruleset(*abi, folder, staged->interpreter);
  if (!ruleset) co_return std::unexpected(ruleset.error());

  ChildSetup setup;
  setup.parent = ::getpid();
  setup.switch_user = root;
  const unsigned uid = root ? kUnprivilegedId : ::getuid();
  const unsigned gid = root ? kUnprivilegedId : ::getgid();
  setup.uid_map = fmt::format("{0} {0} 1\n", uid);
  setup.gid_map = fmt::format("{0} {0} 1\n", gid);
  setup.ruleset = ruleset->get();
  setup.filter = seccomp->program();
  setup.address_space = static_cast<rlim_t>(req.memory_limit_mb) * 1048576u;

  process::Command command;
  // Relative to the run folder: a root caller's sandbox user cannot walk the node's folder above it.
  command.program = "./payload.exe";
  command.args = req.arguments;
  command.working_dir = folder;
  std::vector<process::EnvVar> env;
  env.reserve(req.environment.size());
  for (const auto& [name, value] : req.environment) env.push_back({name, value});
  command.env = std::move(env);
  command.stdin_stream = process::Stdio::descriptor(staged->stdin_file.get());
  command.stdout_stream = process::Stdio::descriptor(staged->stdout_file.get());
  command.stderr_stream = process::Stdio::descriptor(staged->stderr_file.get());
  command.pre_exec = [&setup] { return confine(setup); };

  auto child = process::Child::spawn(command);
  ruleset->reset();
  if (!child) co_return std::unexpected(spawn_failure_text(child.error()));

  Outcome outcome;
  auto first_wait = child->wait();
  auto waited = co_await rt::timeout(std::chrono::seconds(req.max_runtime_secs), std::move(first_wait));
  if (!waited) {
    // The whole group goes, whatever the program did to its streams.
    child->kill_group();
    auto grace_wait = child->wait();
    [[maybe_unused]] auto ended = co_await rt::timeout(kKillGrace, std::move(grace_wait));
    outcome.timed_out = true;
    outcome.exit_code = kTimedOutExitCode;
  } else if (!*waited) {
    co_return std::unexpected(failed("wait for sandboxed program", waited->error().value()));
  } else {
    outcome.exit_code = exit_code_of(**waited);
  }

  // Read through the descriptors kept here, never by name: the program may have put links in their place.
  auto read_job = [staged] {
    auto out = read_output(staged->stdout_file.get());
    auto err = out ? read_output(staged->stderr_file.get()) : std::expected<Output, std::string>(std::unexpect, out.error());
    return std::pair(std::move(out), std::move(err));
  };
  auto outputs = co_await rt::spawn_blocking(std::move(read_job));
  if (!outputs) co_return std::unexpected(fmt::format("read sandbox output failed: {}", outputs.error().message()));
  if (!outputs->first) co_return std::unexpected(outputs->first.error());
  if (!outputs->second) co_return std::unexpected(outputs->second.error());
  outcome.stdout_output = std::move(*outputs->first);
  outcome.stderr_output = std::move(*outputs->second);
  co_return outcome;
}

}  // namespace platform::sandbox
