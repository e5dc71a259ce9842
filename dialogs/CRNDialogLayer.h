#pragma once
// Every dialog of the window is reached through this layer, beside the
// prompts. A dialog is a value model: a copy of what it edits goes in, the
// changed copy comes out on OK, nothing on Cancel. So a command is tested
// with scripted answers, and each dialog on its own with QTest.
//
// A dialog type D provides
//   using Value = ...;  // what it edits, held by value
//   static std::optional<Value> Run(QWidget* parent, const Value& value);
// where Run creates the form owned by parent, shows it modally, frees it and
// returns the edited copy only when OK closed it. The form's nested event
// loop may run job completions: Run holds nothing across exec() that one of
// them could free, and its caller re-reads what it needs afterwards.
#include <any>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <typeindex>
#include <utility>
#include <vector>

class QWidget;

namespace crn {

class TCRNDialogs {
 public:
  virtual ~TCRNDialogs() = default;

  template <class D>
  std::optional<typename D::Value> Show(QWidget* parent, const typename D::Value& value) {
    std::any answer;
    if (Answer(std::type_index(typeid(D)), std::any(value), answer)) {
      // An answer without a value is a Cancel.
      if (!answer.has_value()) return std::nullopt;
      return std::any_cast<std::optional<typename D::Value>>(std::move(answer));
    }
    return D::Run(parent, value);
  }

 protected:
  // A test double answers here instead of showing the form (with a copy of
  // the value the dialog was given); the program's layer never does.
  virtual bool Answer(std::type_index dialog, std::any value, std::any& answer) {
    (void)dialog;
    (void)value;
    (void)answer;
    return false;
  }
};

// The dialogs the program uses: the real forms unless a scope below
// installed another layer.
TCRNDialogs& Dialogs();

// Installs a layer for its lifetime (tests, the window soak) and restores
// the previous one after.
class TCRNDialogsScope {
 public:
  explicit TCRNDialogsScope(TCRNDialogs& dialogs);
  ~TCRNDialogsScope();
  TCRNDialogsScope(const TCRNDialogsScope&) = delete;
  TCRNDialogsScope& operator=(const TCRNDialogsScope&) = delete;

 private:
  TCRNDialogs* FPrevious;
};

// Dialogs that never open a window: each Show<D> takes the next answer
// scripted for D (in order, each used once) and a dialog without an answer
// is cancelled. Every call is recorded with the value it was shown.
class TCRNScriptedDialogs final : public TCRNDialogs {
 public:
  template <class D>
  using Script = std::function<std::optional<typename D::Value>(const typename D::Value&)>;

  template <class D>
  void Answer(Script<D> script) {
    FScripts[std::type_index(typeid(D))].push_back([script](const std::any& value) -> std::any {
      return std::any(script(std::any_cast<const typename D::Value&>(value)));
    });
  }
  // Answers OK with the value as it was shown.
  template <class D>
  void AnswerOk() {
    Answer<D>([](const typename D::Value& value) { return std::optional<typename D::Value>(value); });
  }
  // Answers Cancel, as an unscripted call is; this keeps the order.
  template <class D>
  void AnswerCancel() {
    Answer<D>([](const typename D::Value&) { return std::optional<typename D::Value>(); });
  }

  template <class D>
  int Calls() const {
    auto it = FCalls.find(std::type_index(typeid(D)));
    return it == FCalls.end() ? 0 : static_cast<int>(it->second.size());
  }
  // The values the dialog D was shown, in order.
  template <class D>
  std::vector<typename D::Value> Shown() const {
    std::vector<typename D::Value> result;
    auto it = FCalls.find(std::type_index(typeid(D)));
    if (it != FCalls.end())
      for (const std::any& v : it->second) result.push_back(std::any_cast<typename D::Value>(v));
    return result;
  }

 protected:
  bool Answer(std::type_index dialog, std::any value, std::any& answer) override;

 private:
  std::map<std::type_index, std::deque<std::function<std::any(const std::any&)>>> FScripts;
  std::map<std::type_index, std::vector<std::any>> FCalls;
};

}  // namespace crn
