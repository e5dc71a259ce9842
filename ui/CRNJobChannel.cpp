#include "ui/CRNJobChannel.h"

#include "ui/CRNWindowServices.h"

namespace crn {

TCRNJobChannel::TCRNJobChannel(Dispatcher& ADispatcher, TCRNWindowServices& ASink)
    : FDispatcher(ADispatcher), FSink(ASink), FShared(std::make_shared<Shared>()) {}

TCRNJobChannel::~TCRNJobChannel() = default;

void TCRNJobChannel::Log(const std::string& ALine) {
  Queue([&sink = FSink, line = QString::fromStdString(ALine)] { sink.AppendLog(line); });
}

void TCRNJobChannel::Progress(const std::string& AText, int APercent) {
  Queue([&sink = FSink, text = QString::fromStdString(AText), APercent] { sink.SetProgressText(text, APercent); });
}

void TCRNJobChannel::SetCanceller(std::function<void()> ACanceller) {
  std::lock_guard<std::mutex> g(FCancellerLock);
  FCanceller = std::move(ACanceller);
  if (FCanceller && FCancel.load()) FCanceller();
}

void TCRNJobChannel::RequestCancel() {
  FCancel = true;
  std::lock_guard<std::mutex> g(FCancellerLock);
  if (FCanceller) FCanceller();
}

void TCRNJobChannel::Queue(std::function<void()> AFn) {
  std::lock_guard<std::mutex> g(FShared->Lock);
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

bool TCRNJobChannel::Synchronize(std::function<void()> AFn) {
  if (FDispatcher.IsMainThread()) {
    if (Revoked()) return false;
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
  FShared->Wake.wait(g, [&] { return item->Done || (FShared->Revoked && !item->Running); });
  return item->Done;
}

bool TCRNJobChannel::IsMainThread() const { return FDispatcher.IsMainThread(); }

void TCRNJobChannel::Revoke() {
  {
    std::lock_guard<std::mutex> g(FShared->Lock);
    FShared->Revoked = true;
  }
  FShared->Wake.notify_all();
}

bool TCRNJobChannel::Revoked() const {
  std::lock_guard<std::mutex> g(FShared->Lock);
  return FShared->Revoked;
}

}  // namespace crn
