/*
 * Carries a job's reports and work to the main thread through the program's dispatcher until the
 * channel is revoked. Log and Progress wrap their values in private report types and post them;
 * the queued closure ends in Deliver, which picks the handler by the report's type. One lock in
 * Shared guards the handler table and the Revoked flag, and queued closures own a reference to
 * Shared, so they can still check for a revocation after the channel object is gone.
 */
#include "ui/CRNJobChannel.h"

#include <QString>

#include "ui/CRNWindowServices.h"

namespace crn {

namespace {

struct TLogLine {
  QString Line;
};

struct TProgressLine {
  QString Text;
  int Percent = 0;
};

}  // namespace

TCRNJobChannel::TCRNJobChannel(Dispatcher& ADispatcher, TCRNReportSink& ASink)
    : FDispatcher(ADispatcher), FShared(std::make_shared<Shared>()), FMainThread(std::this_thread::get_id()) {
  FShared->Handlers.On<TLogLine>([&ASink](const TLogLine& AReport) { ASink.AppendLog(AReport.Line); });
  FShared->Handlers.On<TProgressLine>(
      [&ASink](const TProgressLine& AReport) { ASink.SetProgressText(AReport.Text, AReport.Percent); });
}

TCRNJobChannel::~TCRNJobChannel() = default;

void TCRNJobChannel::SetHandlers(TCRNJobHandlers AHandlers) {
  std::lock_guard<std::mutex> g(FShared->Lock);
  if (FShared->Revoked) return;
  // Merged by type, so the constructor's log and progress handlers stay unless the new table holds
  // the same type.
  for (auto& [type, handler] : AHandlers.FHandlers) FShared->Handlers.FHandlers[type] = std::move(handler);
}

void TCRNJobChannel::Deliver(Shared& AShared, std::type_index AType, const void* AReport) {
  std::function<void(const void*)> handler;
  {
    std::lock_guard<std::mutex> g(AShared.Lock);
    if (AShared.Revoked) return;
    const auto found = AShared.Handlers.FHandlers.find(AType);
    if (found == AShared.Handlers.FHandlers.end()) return;
    // A copy: the handler may revoke the channel, which empties the table.
    handler = found->second;
  }
  handler(AReport);
}

void TCRNJobChannel::Log(const std::string& ALine) { Post(TLogLine{QString::fromStdString(ALine)}); }

void TCRNJobChannel::Progress(const std::string& AText, int APercent) {
  Post(TProgressLine{QString::fromStdString(AText), APercent});
}

void TCRNJobChannel::SetCanceller(std::function<void()> ACanceller) {
  std::lock_guard<std::mutex> g(FCancellerLock);
  FCanceller = std::move(ACanceller);
  // RequestCancel sets the flag before it takes this lock, so a Stop racing with this call is not
  // lost, though the canceller may then run twice. It runs with the lock held and must not call
  // SetCanceller or RequestCancel.
  if (FCanceller && FCancel.load()) FCanceller();
}

void TCRNJobChannel::RequestCancel() {
  FCancel = true;
  std::lock_guard<std::mutex> g(FCancellerLock);
  if (FCanceller) FCanceller();
}

void TCRNJobChannel::Queue(std::function<void()> AFn) {
  std::lock_guard<std::mutex> g(FShared->Lock);
  // The lock stays held across the dispatcher call below, so Revoke cannot return while that call
  // is in progress.
  if (FShared->Revoked) return;
  // Runs on the main thread, as Revoke does.
  FDispatcher.Queue([shared = FShared, fn = std::move(AFn)] {
    {
      std::lock_guard<std::mutex> check(shared->Lock);
      if (shared->Revoked) return;
    }
    fn();
  });
}

bool TCRNJobChannel::IsClosed() const {
  // Under the lock, as Queue: once revoked the dispatcher may be gone.
  std::lock_guard<std::mutex> g(FShared->Lock);
  return FShared->Revoked || FDispatcher.IsClosed();
}

bool TCRNJobChannel::Synchronize(std::function<void()> AFn) {
  // Revoked first: a job given up on may report after the dispatcher is gone.
  if (Revoked()) return false;
  if (IsMainThread()) {
    AFn();
    return true;
  }
  struct Item {
    std::function<void()> Fn;
    bool Running = false;  // a revocation from inside Fn still waits for it
    bool Done = false;
  };
  auto item = std::make_shared<Item>();
  item->Fn = std::move(AFn);
  std::unique_lock<std::mutex> g(FShared->Lock);
  if (FShared->Revoked) return false;
  FDispatcher.Queue([shared = FShared, item] {
    {
      std::lock_guard<std::mutex> check(shared->Lock);
      if (shared->Revoked) return;
      item->Running = true;
    }
    // The worker waits for this, so what the work refers to is alive.
    struct Release {
      Shared& S;
      Item& I;
      // Sets Done even when Fn throws, so the waiting worker is not left blocked.
      ~Release() {
        {
          std::lock_guard<std::mutex> done(S.Lock);
          I.Done = true;
        }
        S.Wake.notify_all();
      }
    } release{*shared, *item};
    item->Fn();
  });
  // Waiting lets go of the lock, which the queued work needs to start. A revocation before that
  // ends the wait with false; once Running is set only Done ends it, because Fn may refer to the
  // worker's stack.
  FShared->Wake.wait(g, [&] { return item->Done || (FShared->Revoked && !item->Running); });
  return item->Done;
}

bool TCRNJobChannel::IsMainThread() const { return std::this_thread::get_id() == FMainThread; }

void TCRNJobChannel::Revoke() {
  TCRNJobHandlers dropped;
  {
    std::lock_guard<std::mutex> g(FShared->Lock);
    FShared->Revoked = true;
    // Swapped out so that the handlers and their captures are destroyed after the lock is
    // released.
    std::swap(dropped, FShared->Handlers);
  }
  FShared->Wake.notify_all();
}

bool TCRNJobChannel::Revoked() const {
  std::lock_guard<std::mutex> g(FShared->Lock);
  return FShared->Revoked;
}

}  // namespace crn
