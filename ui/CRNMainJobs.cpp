#include "ui/CRNMainJobs.h"

namespace crn {

TCRNMainJobs::TCRNMainJobs(Dispatcher& ADispatcher, TCRNWindowServices& ASink)
    : FDispatcher(ADispatcher), FSink(ASink) {}

TCRNMainJobs::~TCRNMainJobs() { Shutdown(std::chrono::seconds(10)); }

bool TCRNMainJobs::Start(TCRNMainJob AJob) {
  if (FHeld || FShutDown || !AJob.FRun) return false;
  auto state = std::make_shared<State>(FDispatcher, FSink);
  state->Job = std::move(AJob);
  FHeld = state;
  // The thread keeps the state (the job's input and its channel) alive.
  state->Thread = std::thread([state, this] {
    state->Job.FRun(state->Channel);
    {
      std::lock_guard<std::mutex> g(state->Lock);
      state->Done = true;
    }
    state->Finished.notify_all();
    // Dropped once the channel is revoked, so "this" is only used while the
    // slot lives, on the main thread.
    state->Channel.Queue([this, state] { Complete(state); });
  });
  return true;
}

void TCRNMainJobs::Complete(const std::shared_ptr<State>& AState) {
  if (AState != FHeld) return;
  if (AState->Thread.joinable()) AState->Thread.join();
  // Nothing of a finished job is delivered any more.
  AState->Channel.Revoke();
  // Released first: the completion ends by refreshing the commands, which
  // must find the window idle.
  FHeld.reset();
  if (AState->Job.FCompleted) AState->Job.FCompleted();
}

void TCRNMainJobs::CancelAll() {
  if (FHeld) FHeld->Channel.RequestCancel();
}

bool TCRNMainJobs::Shutdown(std::chrono::milliseconds ATimeout) {
  FShutDown = true;
  if (!FHeld) return true;
  std::shared_ptr<State> state = std::move(FHeld);
  // First release a worker blocked in a report: it cannot be served any more.
  state->Channel.Revoke();
  state->Channel.RequestCancel();
  bool done;
  {
    std::unique_lock<std::mutex> g(state->Lock);
    done = state->Finished.wait_for(g, ATimeout, [&] { return state->Done; });
  }
  if (state->Thread.joinable()) {
    if (done) {
      state->Thread.join();
    } else {
      // The thread owns a reference to everything it uses.
      state->Thread.detach();
    }
  }
  if (state->Job.Abandoned) state->Job.Abandoned();
  return done;
}

}  // namespace crn
