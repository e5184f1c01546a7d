/*
 * Keeps a table of worker agents that register over gRPC and calls GetMetrics on each of them in
 * rounds. The server's threads change the table while one poller thread walks it, so a mutex
 * guards it, and the poller lets go of that mutex during its calls. Start opens the server before
 * the poller runs, and Stop ends the poller before the server shuts down.
 */
#include "tools/podrunner/registrar.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <condition_variable>
#include <vector>

#include "localscheduler_service.grpc.pb.h"
#include "pkg/scheduler/pb/localscheduler_service_unimplemented.h"
#include "worker_agent_service.grpc.pb.h"

namespace taskweave::tools::podrunner {

struct Registrar::Impl final : scheduler::UnimplementedLocalSchedulerServiceServer {
  // Set before the server and the poller start and not changed afterwards, so it is read without
  // mu.
  RegistrarOptions options;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  struct Entry {
    Worker worker;
    // Shared, so a poll in progress can finish its call although the entry has been replaced or
    // erased meanwhile.
    std::shared_ptr<schedule::WorkerAgentService::Stub> stub;
  };
  mutable std::mutex mu;
  // Nothing notifies it: it serves as a sleep that a stop request can cut short, which needs the
  // _any variant.
  std::condition_variable_any wake;
  std::map<std::string, Entry> workers;
  std::jthread poller;

  // A refusal travels in the response's code and message while the gRPC status stays OK. On
  // success the response keeps its defaults.
  grpc::Status RegisterWorker(grpc::ServerContext*, const scheduler::RegisterWorkerRequest* req,
                              scheduler::RegisterWorkerResponse* rsp) override {
    const std::string address = req->ip() + ":" + req->port();
    if (req->ip() != "127.0.0.1" || req->workeragentid().empty()) {
      // Only this machine's pods register here; the poll dials what they name.
      rsp->set_code(::common::ERR_PARAM_INVALID);
      rsp->set_message("only workers on 127.0.0.1 register here");
      return grpc::Status::OK;
    }
    // Creating a channel does not connect yet, so registering does not wait for the worker's agent
    // to answer.
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    std::lock_guard lock(mu);
    // A worker registering again (after missed polls) replaces its old entry.
    for (auto it = workers.begin(); it != workers.end();) {
      // Matched by address, not id: a worker that comes back under a new id on the same port would
      // otherwise be listed and polled twice.
      it = it->second.worker.address == address ? workers.erase(it) : std::next(it);
    }
    // Also replaces an entry with the same id at another address. The count of polls starts again
    // at 0.
    workers[req->workeragentid()] =
        Entry{Worker{address, req->nodeid(), 0}, schedule::WorkerAgentService::NewStub(channel)};
    return grpc::Status::OK;
  }

  grpc::Status UnregisterWorker(grpc::ServerContext*, const scheduler::UnregisterWorkerRequest* req,
                                scheduler::UnregisterWorkerResponse*) override {
    std::lock_guard lock(mu);
    // An unknown id erases nothing and still gets OK, so a repeated call does no harm.
    workers.erase(req->workeragentid());
    return grpc::Status::OK;
  }

  void Poll(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      // The predicate stays false, so the wait ends by timeout or stop. It comes before the first
      // round, so a new worker has up to one period before its first poll.
      wake.wait_for(lock, stop, options.poll, [] { return false; });
      if (stop.stop_requested()) return;
      // The calls work on a copy, because registrations may change the map once mu is released.
      std::vector<std::pair<std::string, std::shared_ptr<schedule::WorkerAgentService::Stub>>> due;
      for (const auto& [id, e] : workers) due.emplace_back(id, e.stub);
      lock.unlock();
      for (const auto& [id, stub] : due) {
        grpc::ClientContext ctx;
        // Bounds what one silent worker costs the others, as calls run one after another. With the
        // defaults, three silent workers stretch a round to 3 x 800 ms plus the 1 s wait, 3.4 s in
        // all.
        ctx.set_deadline(std::chrono::system_clock::now() + options.callTimeout);
        schedule::GetWorkerMetricsRequest req;
        schedule::GetWorkerMetricsResponse rsp;
        const bool ok = stub->GetMetrics(&ctx, req, &rsp).ok();
        std::lock_guard again(mu);
        // Looked up again, since the worker may have unregistered during the call. Failed calls
        // are not counted.
        if (auto it = workers.find(id); ok && it != workers.end()) ++it->second.worker.polls;
      }
      lock.lock();
    }
  }
};

Registrar::Registrar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Registrar::~Registrar() { Stop(); }

Result<std::unique_ptr<Registrar>> Registrar::Start(RegistrarOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:" + std::to_string(options.port), grpc::InsecureServerCredentials(),
                     &impl->port);
  b.RegisterService(impl.get());
  impl->server = b.BuildAndStart();
  // The port stays 0 when the address cannot be bound.
  if (!impl->server || impl->port == 0) {
    return Fail("the registrar cannot listen on 127.0.0.1:" + std::to_string(options.port));
  }
  // The raw pointer stays valid when the unique_ptr moves into the Registrar, since the Impl
  // itself stays in place. Stop joins the poller before the Impl is destroyed.
  Impl* p = impl.get();
  impl->poller = std::jthread([p](std::stop_token stop) { p->Poll(stop); });
  return std::unique_ptr<Registrar>(new Registrar(std::move(impl)));
}

int Registrar::Port() const { return impl_->port; }

void Registrar::Stop() {
  // May be called again, as the destructor does after an explicit Stop: the poller is then no
  // longer joinable and the server is null.
  if (!impl_) return;
  impl_->poller.request_stop();
  if (impl_->poller.joinable()) impl_->poller.join();
  if (impl_->server) {
    // Calls still running after two seconds are cancelled, so a hanging peer cannot block the
    // stop.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server.reset();
  }
}

std::map<std::string, Registrar::Worker> Registrar::Workers() const {
  std::lock_guard lock(impl_->mu);
  std::map<std::string, Worker> out;
  for (const auto& [id, e] : impl_->workers) out[id] = e.worker;
  return out;
}

bool Registrar::Registered(const std::string& address) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& [id, e] : impl_->workers) {
    if (e.worker.address == address) return true;
  }
  return false;
}

}  // namespace taskweave::tools::podrunner
