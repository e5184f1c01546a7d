/*
 * Runs a program as a child in its own process group, feeding it the input and collecting its
 * standard output as the result while its standard error is logged line by line. ResolveProgram
 * finds the path that RunExec later expects in argv[0]. RunExec spawns the child, serves its three
 * pipes in one poll loop, then waits for its exit, all against a single deadline. Any failure on
 * the way is kept as text and leads to one place that kills the group and reaps the child. Each
 * call holds its own state, so calls share only the log stream they are given.
 */
#include "test/standins/runtime/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string_view>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/childproc/lookpath.h"

namespace taskweave::test::standins::runtime {

namespace childproc = common::childproc;
using Clock = std::chrono::steady_clock;

namespace {

// Used for every failure, whether the program could not start, ran too long, wrote too much or
// exited badly; the message tells them apart.
constexpr int kUserFunctionException = 2002;
constexpr std::size_t kMaxLine = 4096;  // a longer standard error line is passed on in pieces

// The program's standard error: each line passed on, marked with the trace id, and the last
// ones kept for the failure's message.
class ErrorLines {
 public:
  ErrorLines(std::FILE* log, std::string traceID, std::size_t keep)
      : log_(log), traceID_(std::move(traceID)), keep_(keep) {}

  // Reads end anywhere, so the unfinished part waits in partial_ for the next call: "ab" and then
  // "c\nd" pass on "abc" and keep "d".
  void Add(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        Line();
        continue;
      }
      partial_.push_back(c);
      // Bounds the memory taken by a program that never ends its line.
      if (partial_.size() >= kMaxLine) Line();
    }
  }
  // The unfinished last line, once the stream has ended.
  void Finish() {
    if (!partial_.empty()) Line();
  }
  std::string Tail() const {
    std::string out;
    for (const auto& l : tail_) out += (out.empty() ? "" : "\n") + l;
    return out;
  }

 private:
  void Line() {
    if (log_ != nullptr) {
      std::fprintf(log_, "trace %s: %s\n", traceID_.c_str(), partial_.c_str());
      std::fflush(log_);
    }
    if (keep_ == 0) {
      partial_.clear();
      return;
    }
    // A moved-from string has no defined content, hence the clear after it. With keep_ at 5, the
    // sixth line pushes out the first.
    tail_.push_back(std::move(partial_));
    partial_.clear();
    if (tail_.size() > keep_) tail_.pop_front();
  }

  std::FILE* const log_;
  const std::string traceID_;
  const std::size_t keep_;
  std::string partial_;
  std::deque<std::string> tail_;
};

std::string Millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; }

}  // namespace

Result<std::string> ResolveProgram(const std::string& program, const std::string& pathEnv) {
  std::string path = program;
  // A name with "/" becomes absolute and loses its dot parts: "./bin/../tool" in /work turns into
  // "/work/tool". A bare name goes on unchanged to be looked up on pathEnv.
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    path = std::filesystem::absolute(program, ec).lexically_normal().string();
    if (ec) return Fail("the program " + program + ": " + ec.message());
  }
  return childproc::LookPathIn(path, pathEnv);
}

ExecResult RunExec(const ExecOptions& o, const std::string& input, const std::string& traceID) {
  childproc::SpawnOptions so;
  // at() throws on an empty argv, so the caller must supply the program.
  so.path = o.argv.at(0);
  so.argv = o.argv;
  so.env.reserve(o.env.size() + 1);
  // An inherited TRACE_ID is left out, so the program sees exactly one, this call's.
  for (const auto& e : o.env) {
    if (!e.starts_with("TRACE_ID=")) so.env.push_back(e);
  }
  so.env.push_back("TRACE_ID=" + traceID);
  // Lets the kill below reach processes the program has started as well.
  so.newProcessGroup = true;
  so.stdinMode = childproc::Stdio::kPipe;
  so.stdoutMode = childproc::Stdio::kPipe;
  so.stderrMode = childproc::Stdio::kPipe;
  auto child = childproc::Spawn(so);
  if (!child) return {kUserFunctionException, child.error().Text()};

  // One poll loop feeds standard input and drains both outputs, so a program that writes
  // before it has read everything cannot block on a full pipe.
  (void)::fcntl(child->stdinPipe.Get(), F_SETFL,
                ::fcntl(child->stdinPipe.Get(), F_GETFL) | O_NONBLOCK);
  // With nothing to write, closing at once lets the program see the end of its input.
  if (input.empty()) (void)child->stdinPipe.Reset();
  std::size_t written = 0;
  std::string output;
  ErrorLines errors(o.log, traceID, o.tailLines);
  std::string failure;
  // Shared by the poll loop and the wait for the exit, so the two together cannot exceed the
  // time-out.
  const auto deadline = Clock::now() + o.timeout;
  char buf[16384];
  // Lasts until both outputs are closed, whatever became of the input. A background process that
  // inherited an output keeps the loop going, up to the time-out.
  while (child->stdoutPipe.Valid() || child->stderrPipe.Valid()) {
    // Rounded up, so a remaining 0.4 ms counts as 1 and not as a time-out before its time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      failure = "the function ran past its time-out of " + Millis(o.timeout) + " and was killed";
      break;
    }
    pollfd fds[3] = {{child->stdinPipe.Get(), POLLOUT, 0},
                     {child->stdoutPipe.Get(), POLLIN, 0},
                     {child->stderrPipe.Get(), POLLIN, 0}};
    const int r = ::poll(fds, 3, static_cast<int>(left.count()));
    // Goes back to compute the time left anew, so interruptions do not extend the deadline.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      failure = std::string("poll: ") + std::strerror(errno);
      break;
    }
    // Any event counts, not just POLLOUT: when the reader is gone, the write reports it as an
    // error. SIGPIPE must be ignored in this process, or that write would end it.
    if (fds[0].revents != 0) {
      const ssize_t n =
          ::write(child->stdinPipe.Get(), input.data() + written, input.size() - written);
      // A write may take only a part: of 100000 bytes, a pipe with room for 65536 leaves 34464 for
      // later rounds.
      if (n > 0) written += static_cast<std::size_t>(n);
      // Done, or the program closed its end (it need not read all of its input).
      if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        (void)child->stdinPipe.Reset();
      }
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(child->stdoutPipe.Get(), buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<std::size_t>(n));
        // Output of exactly maxOutput bytes still passes.
        if (output.size() > o.maxOutput) {
          failure = "the function's output exceeds " + std::to_string(o.maxOutput) + " bytes";
          break;
        }
      } else if (n == 0 || errno != EINTR) {
        (void)child->stdoutPipe.Reset();
      }
    }
    if (fds[2].revents != 0) {
      const ssize_t n = ::read(child->stderrPipe.Get(), buf, sizeof buf);
      if (n > 0) {
        errors.Add(std::string_view(buf, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        (void)child->stderrPipe.Reset();
      }
    }
  }
  (void)child->stdinPipe.Reset();
  std::optional<childproc::ExitStatus> status;
  if (failure.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // A program can close its outputs and run on, so its exit gets only what is left of the time,
    // and never a negative wait.
    status = child->Exit()->WaitFor(std::max(left, std::chrono::milliseconds(0)));
    if (!status) {
      failure = "the function ran past its time-out of " + Millis(o.timeout) + " and was killed";
    }
  }
  // Must come before Tail, or a last line without a newline would be missing from the message.
  errors.Finish();
  if (!failure.empty()) {
    (void)child->SignalGroup(SIGKILL);
    (void)child->Exit()->Wait();
    // Output collected so far is dropped; the caller gets only the reason.
    return {kUserFunctionException, failure};
  }
  // Without a failure the wait has returned a status, so it can be dereferenced.
  if (!status->Success()) {
    std::string text = status->String();
    if (const std::string tail = errors.Tail(); !tail.empty()) text += ": " + tail;
    return {kUserFunctionException, std::move(text)};
  }
  // The output is handed back byte for byte, a final newline included.
  return {0, std::move(output)};
}

}  // namespace taskweave::test::standins::runtime
