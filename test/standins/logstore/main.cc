// twlogstore: the stand-in log store on one machine (logstore.h). Serves GET PREFIX/query_range
// with the parameters query, start and end (nanoseconds; default: the last hour), limit (default
// 100) and direction (BACKWARD, the default, or FORWARD); "step" is accepted and ignored.
//   twlogstore [-listen 127.0.0.1:0] [-prefix /api/v1] -source JOB=ROOT:PATTERN...
// prints the port it listens on as its first line and stops on SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "test/standins/logstore/logstore.h"

namespace hs = taskweave::common::httpserver;
namespace ls = taskweave::test::standins::logstore;

namespace {

// Returns the exit status 2, so main can report and leave in one statement; a server that fails to
// start exits with 1 instead.
int Usage(const std::string& why) {
  std::fprintf(stderr,
               "twlogstore: %s\nusage: twlogstore [-listen HOST:PORT] [-prefix PATH] "
               "-source JOB=ROOT:PATTERN...\n",
               why.c_str());
  return 2;
}

// The whole text must be a number: "12x" stops before the x and is refused, as are an empty text
// and a value beyond 64 bits. A refused text may still have changed `out` (12 here), so callers
// must not use it after false.
bool ParseNumber(const std::string& text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

void Answer(const std::vector<ls::Source>& sources, hs::Request& req, hs::Response& rsp) {
  rsp.SetHeader("Content-Type", "application/json");
  // Turns the reply into a plain text 400. It returns nothing, so `return bad(...)` also ends the
  // handler.
  auto bad = [&](const std::string& text) {
    rsp.status = 400;
    rsp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    rsp.body = text + "\n";
  };
  ls::RangeRequest r;
  r.query = req.QueryValue("query").value_or("");
  if (r.query.empty()) return bad("the query is missing");
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The defaults are set before parsing, so an absent parameter keeps its own. The default start
  // counts from now, not from a given end: an end two hours ago without a start is refused below.
  r.end = now;
  r.start = now - 3600LL * 1000000000;
  if (auto v = req.QueryValue("end"); v && !ParseNumber(*v, r.end)) return bad("invalid end");
  if (auto v = req.QueryValue("start"); v && !ParseNumber(*v, r.start)) {
    return bad("invalid start");
  }
  if (auto v = req.QueryValue("limit"); v && !ParseNumber(*v, r.limit)) {
    return bad("invalid limit");
  }
  // Equal ends are refused too, since an exclusive end would leave the range empty.
  if (r.end <= r.start) return bad("the end of the range must be after its start");
  const std::string direction = req.QueryValue("direction").value_or("BACKWARD");
  if (direction != "BACKWARD" && direction != "FORWARD") return bad("invalid direction");
  r.forward = direction == "FORWARD";
  auto body = ls::QueryRange(sources, r);
  // A query that does not parse and a limit that QueryRange refuses are both reported here as a
  // 400.
  if (!body) return bad(body.error().Text());
  rsp.body = std::move(*body);
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before the server exists, because new threads inherit the mask; otherwise a signal
  // could end the process from one of them instead of reaching sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string listen = "127.0.0.1:0";
  std::string prefix = "/api/v1";
  std::vector<ls::Source> sources;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Each flag takes a value, so this check comes before the name is looked at.
    if (i + 1 >= argc) return Usage("flag needs an argument: " + flag);
    const std::string value = argv[++i];
    if (flag == "-listen") {
      listen = value;
    } else if (flag == "-prefix") {
      prefix = value;
    } else if (flag == "-source") {
      const auto eq = value.find('=');
      // The first colon after the '=' ends the root, so a pattern may hold colons but a root may
      // not. "posix-log=/var/log:.*" has '=' at 9 and ':' at 18, which gives a root of 18 - 9 - 1
      // = 8 characters, "/var/log".
      const auto colon = value.find(':', eq == std::string::npos ? 0 : eq);
      if (eq == std::string::npos || colon == std::string::npos) {
        return Usage("a source is JOB=ROOT:PATTERN, not " + value);
      }
      sources.push_back(ls::Source{value.substr(0, eq), value.substr(eq + 1, colon - eq - 1),
                                   value.substr(colon + 1)});
    } else {
      return Usage("flag provided but not defined: " + flag);
    }
  }
  if (sources.empty()) return Usage("no source given");
  const auto colon = listen.rfind(':');
  int64_t port = 0;
  // Parsed as 64 bits and checked before the cast to uint16_t, which would turn 70000 into 4464.
  if (colon == std::string::npos || !ParseNumber(listen.substr(colon + 1), port) || port < 0 ||
      port > 65535) {
    return Usage("-listen is HOST:PORT, not " + listen);
  }

  auto router = std::make_shared<hs::Router>();
  // The handler refers to main's own vector, which must stay unchanged while the server runs and
  // outlive it.
  router->Handle("GET", prefix + "/query_range",
                 [&sources](hs::Request& req, hs::Response& rsp) { Answer(sources, req, rsp); });
  hs::ServerOptions o;
  o.address = listen.substr(0, colon);
  o.port = static_cast<uint16_t>(port);
  o.ioThreads = 1;
  auto server = hs::Server::Create(o, router);
  if (!server) return Usage(server.error().Text());
  if (auto st = (*server)->Start(); !st) {
    std::fprintf(stderr, "twlogstore: %s\n", st.error().Text().c_str());
    return 1;
  }
  // Asks the server for its port, since the one given may be 0. The flush matters when standard
  // output is a pipe: the line would otherwise stay in the buffer while a starter waits for it.
  std::printf("%u\n", static_cast<unsigned>((*server)->Port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Stop(std::chrono::seconds(2));
  return 0;
}
