#include "platform/ProcessRunner.h"

#include <memory>
#include <vector>

#include "platform/Clock.h"
#include "platform/windows/CommandLine.h"
#include "platform/windows/DesktopWindow.h"
#include "platform/windows/WindowsApi.h"

namespace zelvo::platform {
namespace {

constexpr DWORD kReadChunk = 2001;
constexpr DWORD kPollStepMs = 10;
constexpr DWORD kReapLimitMs = 5000;

// One handle, closed with its owner.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE h = nullptr) : handle_(h) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  HANDLE Get() const { return handle_; }
  void Reset(HANDLE h = nullptr) {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = h;
  }

 private:
  HANDLE handle_;
};

DWORD RemainingMs(double deadline) {
  double left = deadline - MonotonicSeconds();
  return left <= 0 ? 0 : static_cast<DWORD>(left * 1000.0) + 1;
}

bool Ended(HANDLE process) {
  return WaitForSingleObject(process, 0) != WAIT_TIMEOUT;
}

// Bytes waiting in the pipe: >0 some, 0 none yet, -1 the pipe is closed
// (every writer let go) or broken.
long Waiting(HANDLE pipe) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return -1;
  return static_cast<long>(available);
}

bool IsAbsolute(const std::string& path) {
  return (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) ||
         (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
          (path[1] == '\\' || path[1] == '/'));
}

bool IsFile(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program a name stands for: a name with a folder in it as it is; a bare
// name (".exe" added when it has no extension) in the first folder of PATH
// that has it, counting only folders given by full path. The system's own
// search would look beside the host program and in the current folder
// first, and a relative PATH entry is the current folder too: a program
// planted there must not run in place of the one meant.
bool FindProgram(const std::string& name, std::string* path) {
  if (name.find_first_of("\\/:") != std::string::npos) {
    *path = name;
    return true;
  }
  std::string file = name;
  if (file.find('.') == std::string::npos) file += ".exe";
  DWORD size = GetEnvironmentVariableA("PATH", nullptr, 0);
  if (size == 0) return false;
  std::string list(size, '\0');
  size = GetEnvironmentVariableA("PATH", list.data(), size);
  if (size == 0 || size >= list.size()) return false;  // changed meanwhile
  list.resize(size);
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find(';', begin);
    if (end == std::string::npos) end = list.size();
    std::string folder = list.substr(begin, end - begin);
    begin = end + 1;
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    if (!IsAbsolute(folder)) continue;
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    if (IsFile(folder + file)) {
      *path = folder + file;
      return true;
    }
  }
  return false;
}

// The child's list of handles to inherit: only those named, however many
// inheritable handles the host holds.
class InheritOnly {
 public:
  explicit InheritOnly(HANDLE handle) : handle_(handle) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialised_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle_,
                                   sizeof handle_, nullptr, nullptr)) {
      return;
    }
    list_ = list;
  }
  ~InheritOnly() {
    if (initialised_) {
      DeleteProcThreadAttributeList(
          reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
    }
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  // Null when the list could not be made (GetLastError tells).
  LPPROC_THREAD_ATTRIBUTE_LIST List() const { return list_; }

 private:
  HANDLE handle_;  // UpdateProcThreadAttribute keeps a pointer to it
  std::vector<unsigned char> storage_;
  bool initialised_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

ProcessRunner::Result ProcessRunner::Run(const std::vector<std::string>& argv, int timeoutMs,
                                         const std::function<bool()>& keepReading) {
  Result result;
  std::string commandLine;
  if (!BuildCommandLine(argv, &commandLine)) {
    result.outcome = Outcome::kNotStarted;
    result.error = argv.empty() || argv[0].empty() ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME;
    return result;
  }
  std::string program;
  if (!FindProgram(argv[0], &program)) {
    result.outcome = Outcome::kNotStarted;
    result.error = ERROR_FILE_NOT_FOUND;
    return result;
  }
  // An inheritable pipe whose read end stays here.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) {
    result.outcome = Outcome::kNoPipe;
    result.error = static_cast<int>(GetLastError());
    return result;
  }
  UniqueHandle readEnd(r);
  UniqueHandle writeEnd(w);
  if (!SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0)) {
    result.outcome = Outcome::kNoPipe;
    result.error = static_cast<int>(GetLastError());
    return result;
  }

  // A job holds the program and whatever it starts, so a time-out ends them
  // all, as a process group does on Linux. Without one (the system refuses)
  // the time-out ends the program alone.
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));

  // The write end is the one handle the child inherits.
  InheritOnly inheritance(writeEnd.Get());
  if (inheritance.List() == nullptr) {
    result.outcome = Outcome::kNoPipe;
    result.error = static_cast<int>(GetLastError());
    return result;
  }
  STARTUPINFOEXA startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nullptr;
  startup.StartupInfo.hStdOutput = writeEnd.Get();
  startup.StartupInfo.hStdError = writeEnd.Get();
  startup.lpAttributeList = inheritance.List();
  PROCESS_INFORMATION info{};
  double deadline = MonotonicSeconds() + timeoutMs / 1000.0;
  EnsureDesktopWindow();
  // The program by its full path; suspended until it is in the job.
  BOOL started = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                                nullptr, nullptr, &startup.StartupInfo, &info);
  DWORD startError = started ? 0 : GetLastError();
  writeEnd.Reset();  // the child holds its own copy; end of file comes when it lets go
  if (!started) {
    result.outcome = Outcome::kNotStarted;
    result.error = static_cast<int>(startError);
    return result;
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  bool inJob = job.Get() != nullptr && AssignProcessToJobObject(job.Get(), process.Get());
  ResumeThread(thread.Get());

  // Read until the pipe closes, the program has ended with nothing more
  // waiting (something it started may keep the pipe open), or time is up.
  // Anonymous pipes cannot be waited on together with the process, so a
  // quiet pipe is looked at again every few milliseconds.
  char chunk[kReadChunk];
  for (;;) {
    DWORD wait = RemainingMs(deadline);
    if (wait == 0) break;
    long available = Waiting(readEnd.Get());
    if (available < 0) break;
    if (available == 0) {
      if (Ended(process.Get())) {
        if (Waiting(readEnd.Get()) == 0) break;  // written before it ended: read below
        continue;
      }
      WaitForSingleObject(process.Get(), wait < kPollStepMs ? wait : kPollStepMs);
      continue;
    }
    DWORD got = 0;
    DWORD want =
        static_cast<DWORD>(available) < kReadChunk ? static_cast<DWORD>(available) : kReadChunk;
    if (!ReadFile(readEnd.Get(), chunk, want, &got, nullptr) || got == 0) break;
    if (keepReading()) result.output.append(chunk, got);
  }
  readEnd.Reset();

  if (WaitForSingleObject(process.Get(), RemainingMs(deadline)) != WAIT_OBJECT_0) {
    if (!inJob || !TerminateJobObject(job.Get(), 1)) TerminateProcess(process.Get(), 1);
    WaitForSingleObject(process.Get(), kReapLimitMs);
    result.outcome = Outcome::kKilled;
    return result;
  }
  result.outcome = Outcome::kFinished;
  return result;
}

}  // namespace zelvo::platform
