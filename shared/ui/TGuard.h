// Keeps exceptions inside a slot or a creation step: the work runs, and an exception it raises
// is written to the error log and shown with its text in an error box; the caller goes on.
#pragma once

#include <QString>
#include <functional>

// Runs `work`; true when it ended without an exception. `context` (may be empty) prefixes the
// logged line, never the text shown.
bool Guarded(const std::function<void()>& work, const QString& context = {});

// A slot body that runs under Guarded: connect(b, &QPushButton::clicked, GuardedSlot([this] {...})).
template <class F>
auto GuardedSlot(F work, QString context = {}) {
  return [work = std::move(work), context](auto&&...) { Guarded(work, context); };
}
