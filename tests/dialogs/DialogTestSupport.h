#pragma once
// What the dialog tests share: a named control of a form, failing the test
// when the form has none.
#include <gtest/gtest.h>

#include <QString>
#include <QWidget>

namespace crn {

template <class T>
T* Child(QWidget& AForm, const char* AName) {
  T* child = AForm.findChild<T*>(QString::fromLatin1(AName));
  EXPECT_NE(child, nullptr) << AName;
  return child;
}

}  // namespace crn
