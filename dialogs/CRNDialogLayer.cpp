/*
 * Keeps one pointer to the installed layer; scopes save and restore it, so nested scopes must end
 * in the reverse order of their start.
 */
#include "dialogs/CRNDialogLayer.h"

namespace crn {

namespace {
TCRNDialogs& ProgramDialogs() {
  static TCRNDialogs dialogs;
  return dialogs;
}
TCRNDialogs* GInstalled = nullptr;  // main thread only, like every dialog
}  // namespace

TCRNDialogs& Dialogs() { return GInstalled ? *GInstalled : ProgramDialogs(); }

TCRNDialogsScope::TCRNDialogsScope(TCRNDialogs& dialogs) : FPrevious(GInstalled) { GInstalled = &dialogs; }

TCRNDialogsScope::~TCRNDialogsScope() { GInstalled = FPrevious; }

bool TCRNScriptedDialogs::Answer(std::type_index dialog, std::any value, std::any& answer) {
  FCalls[dialog].push_back(value);
  auto it = FScripts.find(dialog);
  if (it == FScripts.end() || it->second.empty()) {
    // Unscripted: cancelled (an answer without a value).
    answer.reset();
    return true;
  }
  // Taken off the queue before it runs, so a script that shows the same dialog again gets the next
  // answer.
  auto script = std::move(it->second.front());
  it->second.pop_front();
  answer = script(value);
  return true;
}

}  // namespace crn
