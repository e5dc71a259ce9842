#include "ui/CRNMainJobs.h"

namespace crn {

TCRNMainJobs::TCRNMainJobs(Dispatcher& ADispatcher) : FDispatcher(ADispatcher) {}

TCRNMainJobs::~TCRNMainJobs() { Shutdown(std::chrono::seconds(10)); }

bool TCRNMainJobs::Start(TCRNMainJob AJob) {
  if (FHeld) return false;
  auto state = std::make_shared<State>();
  state->Job = std::move(AJob);
  FHeld = state;
  state->Thread = std::thread([state, &dispatcher = FDispatcher, owner = FOwner.Handle(), this] {
    try {
      if (state->Job.Run) state->Job.Run(state->CancelRequested);
    } catch (...) {
      // A job reports its own failures through its completion; nothing
      // crosses the thread boundary.
    }
    bool abandoned;
    {
      std::lock_guard<std::mutex> g(state->Lock);
      state->Done = true;
      abandoned = state->Abandoned;
    }
    state->Finished.notify_all();
    // An abandoned job touches nothing of the window's any more. Otherwise
    // "this" is only used on the main thread, and only while the owner lives.
    if (!abandoned) QueueFor(dispatcher, owner, [this, state] { Complete(state); });
  });
  return true;
}

void TCRNMainJobs::Complete(const std::shared_ptr<State>& AState) {
  if (AState != FHeld) return;
  if (AState->Thread.joinable()) AState->Thread.join();
  // Released first: the completion ends by refreshing the commands, which
  // must find the window idle.
  FHeld.reset();
  if (AState->Job.Completed) AState->Job.Completed();
}

void TCRNMainJobs::CancelAll() {
  if (!FHeld) return;
  FHeld->CancelRequested = true;
  if (FHeld->Job.Cancel) FHeld->Job.Cancel();
}

bool TCRNMainJobs::Shutdown(std::chrono::milliseconds ATimeout) {
  FOwner.Revoke();
  if (!FHeld) return true;
  std::shared_ptr<State> state = std::move(FHeld);
  state->CancelRequested = true;
  if (state->Job.Cancel) state->Job.Cancel();
  bool done;
  {
    std::unique_lock<std::mutex> g(state->Lock);
    done = state->Finished.wait_for(g, ATimeout, [&] { return state->Done; });
    if (!done) state->Abandoned = true;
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
