/*
 * Runs a program as a forked child and reads what it writes to standard output, and optionally
 * standard error, through pipes or a raw pseudo-terminal; it can also signal and reap the child.
 * The constructor finds the program with FindProgram and builds argv and the environment before
 * fork. A close-on-exec pipe carries the child's errno back when exec fails. ReadLine and
 * ReadToEnd share buffered_, which holds standard output read past the last returned line, and
 * both read through ReadSome. Wait and WaitFor set pid_ to -1 once the child is reaped; after
 * that, Signal and running() report it gone. The destructor ends a live child with SIGTERM, then
 * SIGKILL.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace lorvane::testing {
namespace {

constexpr auto kStopGrace = std::chrono::seconds(10);

// Closes only a valid descriptor and marks it -1, so closing twice, or closing a pipe never
// opened, does nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus StatusOf(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
  return s;
}

// Appends what `fd` holds now; false at its end (or on a read error).
// A pseudo-terminal pair: the controller end for this process to read, the
// terminal end for the child's standard error; raw, so the bytes read are
// the bytes written.
bool OpenTerminal(int* controller, int* terminal, std::string* error) {
  *controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  const char* name = *controller >= 0 && ::grantpt(*controller) == 0 && ::unlockpt(*controller) == 0
                         ? ::ptsname(*controller)
                         : nullptr;
  *terminal = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  termios raw{};
  const winsize size{.ws_row = 40, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
  bool ok = *terminal >= 0 && ::tcgetattr(*terminal, &raw) == 0;
  if (ok) {
    ::cfmakeraw(&raw);
    ok = ::tcsetattr(*terminal, TCSANOW, &raw) == 0 && ::ioctl(*controller, TIOCSWINSZ, &size) == 0;
  }
  if (!ok) {
    *error = std::string("pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Returns after the first successful read of at most 4096 bytes, so callers can look for a line or
// poll again between reads; an interrupted read is retried, and both end of file and an error give
// false.
bool ReadSome(int fd, std::string* to) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      to->append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // The <= keeps a trailing empty entry: for PATH "/bin:" the second pass has start equal to the
  // size and tries ".", as any empty entry means the current directory.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    std::string candidate = (dir + "/").append(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

ChildProcess::ChildProcess(ChildOptions options) {
  if (options.args.empty()) {
    error_ = "no program to run";
    return;
  }
  const std::string program = FindProgram(options.args[0]);
  if (program.empty()) {
    error_ = options.args[0] + ": not found in $PATH";
    return;
  }
  // Everything the child needs is built here: between fork and exec it may
  // only make system calls, as another thread may hold the allocator's lock.
  std::vector<std::string> args = std::move(options.args);
  if (!options.argv0.empty()) args[0] = options.argv0;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char** env = environ;
  if (options.env) {
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) options.env->push_back(std::string(keep) + "=" + v);
    for (auto& e : *options.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  // A -1 in any slot means the pipe was not opened; err stays -1 when standard error is neither
  // captured nor a terminal, so the child shares this process's.
  int out[2] = {-1, -1}, err[2] = {-1, -1}, exec_err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out, err, exec_err}) CloseFd(p[0]), CloseFd(p[1]);
  };
  if (::pipe2(out, O_CLOEXEC) != 0 ||
      (options.capture_stderr && !options.stderr_terminal && ::pipe2(err, O_CLOEXEC) != 0) ||
      ::pipe2(exec_err, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    close_all();
    return;
  }
  if (options.stderr_terminal && !OpenTerminal(&err[0], &err[1], &error_)) {
    close_all();
    return;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The exec-error pipe closes on a successful exec; otherwise it carries
    // errno back to the parent.
    auto fail = [&](int code) {
      const int e = errno;
      // Nothing is left to do if the parent's pipe is gone.
      [[maybe_unused]] const ssize_t written = ::write(exec_err[1], &e, sizeof e);
      _exit(code);
    };
    // A death signal requested after the parent has died would never come, so the parent id is
    // compared right after the request.
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) _exit(126);  // the parent is already gone
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // a test may hold SIGTERM blocked
    // Exit code 126 marks a setup step that failed and 127 an execve that returned; in both cases
    // the errno reaches the parent.
    if (::dup2(out[1], STDOUT_FILENO) < 0) fail(126);
    if (err[1] >= 0 && ::dup2(err[1], STDERR_FILENO) < 0) fail(126);
    if (cwd != nullptr && ::chdir(cwd) != 0) fail(126);
    ::execve(program.c_str(), argv.data(), env);
    fail(127);
  }
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    close_all();
    return;
  }
  // The parent's write ends close here, or reads would never see end of file: ReadLine would block
  // after the child exits, and the exec-error read below would never return after a successful
  // exec.
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(exec_err[1]);
  out_ = out[0];
  err_ = err[0];
  pid_ = pid;
  int child_errno = 0;
  ssize_t n;
  // Blocks until the child's exec closes its copy of the pipe (0 bytes read: it started) or fail()
  // writes an errno.
  while ((n = ::read(exec_err[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  CloseFd(exec_err[0]);
  if (n == sizeof child_errno) {
    error_ = "cannot run " + program + ": " + std::strerror(child_errno);
    // Reaps the child that never ran its program; pid_ becomes -1, so running() is false and the
    // destructor sends no signal.
    Wait();
  }
}

ChildProcess::~ChildProcess() {
  // Closing the pipes first: a child blocked writing to a full one gets
  // EPIPE instead of never reaching the signal.
  CloseFd(out_);
  CloseFd(err_);
  if (pid_ > 0) {
    Signal(SIGTERM);
    if (!WaitFor(kStopGrace)) {
      Signal(SIGKILL);
      Wait();
    }
  }
}

bool ChildProcess::ReadLine(std::string* line) {
  line->clear();
  for (;;) {
    // For example, buffered_ holding "second\nlast" gives "second" and keeps "last" for the next
    // call.
    if (const size_t lf = buffered_.find('\n'); lf != std::string::npos) {
      line->assign(buffered_, 0, lf);
      buffered_.erase(0, lf + 1);
      return true;
    }
    if (out_ < 0 || !ReadSome(out_, &buffered_)) {
      line->swap(buffered_);
      buffered_.clear();
      return !line->empty();
    }
  }
}

void ChildProcess::CloseStdout() {
  CloseFd(out_);
  buffered_.clear();
}

void ChildProcess::ReadToEnd(std::string* out, std::string* err) {
  out->swap(buffered_);
  buffered_.clear();
  err->clear();
  // Both at once: a child filling one pipe while this reads the other
  // would otherwise wait forever.
  while (out_ >= 0 || err_ >= 0) {
    // poll ignores a negative descriptor, so a stream already at its end, or one never captured,
    // is simply left out.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0 && !ReadSome(out_, out)) CloseFd(out_);
    if (fds[1].revents != 0 && !ReadSome(err_, err)) CloseFd(err_);
  }
}

// The pid_ > 0 test matters: kill with -1 would signal every process this one may signal.
bool ChildProcess::Signal(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

ExitStatus ChildProcess::Wait() {
  if (pid_ <= 0) return {};
  int wstatus = 0;
  pid_t p;
  while ((p = ::waitpid(pid_, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return p < 0 ? ExitStatus{} : StatusOf(wstatus);
}

std::optional<ExitStatus> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return ExitStatus{};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wstatus = 0;
    // With WNOHANG, waitpid returns 0 while the child runs; a failure other than EINTR, such as no
    // such child, counts as the child being gone.
    const pid_t p = ::waitpid(pid_, &wstatus, WNOHANG);
    if (p == pid_ || (p < 0 && errno != EINTR)) {
      pid_ = -1;
      return p < 0 ? ExitStatus{} : StatusOf(wstatus);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ChildOutcome RunChild(ChildOptions options) {
  options.capture_stderr = true;
  ChildProcess child(std::move(options));
  ChildOutcome r;
  if (!child.running()) {
    r.err = child.error();
    return r;
  }
  child.ReadToEnd(&r.out, &r.err);
  // A child ended by a signal also gives -1, since only the exit code is kept.
  r.status = child.Wait().code;
  return r;
}

}  // namespace lorvane::testing
