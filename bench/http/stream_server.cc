// The streaming benchmark's server. PUT or POST /upload: the body, read as it arrives, goes into
// a new file of a private directory under --dir (removed once answered; the answer is the
// size). GET /file: the file given by --file, streamed from disk in 256 KiB pieces. Ends on
// SIGINT or SIGTERM.
//
//   http_stream_bench_server [--port N] [--threads N] [--dir D] --file F
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "pkg/common/httpserver/server.h"
#include "pkg/common/httpserver/upload.h"

// Runs an HTTP server on the loopback interface until a signal arrives, moving large bodies in
// pieces in both directions. An upload gets its own directory and file, and shared state keeps
// them and the responder together while the body drains. A download hands its open descriptor to a
// separate thread, which reads and writes until the file ends or the stream refuses a piece. The
// signals are blocked before the server starts, so threads created later inherit the mask and
// sigwait in main receives them.
int main(int argc, char** argv) {
  namespace hs = taskweave::common::httpserver;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  hs::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 8080;
  // 4 x 2^30 = 4294967296 bytes, the largest body accepted.
  options.maxBodyBytes = 4ull << 30;
  std::string dir, file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag that takes a value is ignored when it comes last, which keeps argv[++i] inside the
    // arguments.
    if (a == "--port" && i + 1 < argc) options.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    if (a == "--threads" && i + 1 < argc) options.ioThreads = std::atoi(argv[++i]);
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    if (a == "--file" && i + 1 < argc) file = argv[++i];
  }
  auto router = std::make_shared<hs::Router>();
  auto upload = [dir](hs::Request& req, hs::Responder r) {
    auto d = hs::UploadDir::Create(dir);
    if (!d) return r.Send(hs::Response{500, {}, d.error().Text()});
    auto f = d->NewFile();
    if (!f) return r.Send(hs::Response{500, {}, f.error().Text()});
    // Members are destroyed in reverse order, so the file object goes before the directory that
    // holds it.
    struct Upload {
      hs::UploadDir dir;
      hs::UploadFile file;
      hs::Responder responder;
    };
    // Both callbacks share this object, so it lives until the last of them is gone. d, f and r are
    // moved from here and must not be used below.
    auto up = std::make_shared<Upload>(Upload{std::move(*d), std::move(*f), std::move(r)});
    hs::DrainBody(
        req.TakeBody(), [up](std::string_view piece) { return up->file.Write(piece); },
        [up](taskweave::Status st) {
          if (!st) return up->responder.Send(hs::Response{400, {}, st.error().Text()});
          (void)up->file.Close();
          up->responder.Send(hs::Response{201, {}, std::to_string(up->file.Size())});
        });
  };
  router->HandleStream("PUT", "/upload", upload);
  router->HandleStream("POST", "/upload", upload);
  router->HandleAsync("GET", "/file", [file](hs::Request&, hs::Responder r) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // fstat runs only if open succeeded; a descriptor whose fstat failed still has to be closed.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      return r.Send(hs::Response{404, {}, ""});
    }
    hs::Response head;
    head.SetHeader("Content-Length", std::to_string(st.st_size));
    std::thread([fd, out = r.Stream(std::move(head), 1u << 20)]() mutable {
      for (;;) {
        // A fresh buffer each round, because Write takes the previous one by move.
        std::string piece(256 * 1024, '\0');
        ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n <= 0) break;
        // The last read is usually short: a file of 600000 bytes gives pieces of 262144, 262144
        // and 75712.
        piece.resize(static_cast<std::size_t>(n));
        if (!out.Write(std::move(piece))) break;
      }
      ::close(fd);
      out.End();
    }).detach();
  });
  auto server = hs::Server::Create(options, std::shared_ptr<const hs::Router>(router));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  if (auto st = (*server)->Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "listening on 127.0.0.1:%u\n", (*server)->Port());
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Stop(std::chrono::milliseconds(100));
  return 0;
}
