#include "ui/CRNMainJobs.h"

#include "platform/ProcessHeap.h"

namespace crn {

namespace {

// The job's thread returned from its work.
struct TJobEnded {};

}  // namespace

TCRNMainJobs::TCRNMainJobs(Dispatcher& ADispatcher, TCRNReportSink& ASink)
    : FDispatcher(ADispatcher), FSink(ASink) {}

TCRNMainJobs::~TCRNMainJobs() { Shutdown(); }

bool TCRNMainJobs::Start(TCRNMainJob AJob) {
  if (FHeld || FShutDown || !AJob.FRun) return false;
  auto state = std::make_shared<State>(FDispatcher, FSink);
  state->Run = std::move(AJob.FRun);
  TCRNJobHandlers handlers = std::move(AJob.FHandlers);
  handlers.On<TJobEnded>([this, held = std::weak_ptr<State>(state)](const TJobEnded&) {
    if (std::shared_ptr<State> ended = held.lock()) Complete(ended);
  });
  state->Channel.SetHandlers(std::move(handlers));
  FCompleted = std::move(AJob.FCompleted);
  FAbandoned = std::move(AJob.Abandoned);
  FHeld = state;
  // The thread keeps the state (the job's input and its channel) alive.
  state->Thread = std::thread([state] {
    state->Run(state->Channel);
    {
      std::lock_guard<std::mutex> g(state->Lock);
      state->Done = true;
    }
    state->Finished.notify_all();
    state->Channel.Post(TJobEnded{});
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
  FAbandoned = nullptr;
  const std::function<void()> completed = std::move(FCompleted);
  FCompleted = nullptr;
  if (completed) completed();
  // The job's threads freed what they worked with; what the heaps keep of
  // it goes back to the system once the frees that follow are done.
  GiveFreedMemoryBackSoon();
}

void TCRNMainJobs::CancelAll() {
  if (FHeld) FHeld->Channel.RequestCancel();
}

bool TCRNMainJobs::Shutdown() { return Shutdown(FShutdownTimeout); }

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
  FCompleted = nullptr;
  const std::function<void()> abandoned = std::move(FAbandoned);
  FAbandoned = nullptr;
  if (abandoned) abandoned();
  return done;
}

}  // namespace crn
