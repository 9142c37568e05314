/*
 * Keeps a stop signal recognisable by type while its text grows: the lookups find it by
 * dynamic_cast, and RethrowWithPrefix builds a new exception around the same signal.
 */
#include "FactorialSignal.h"

#include <exception>
#include <utility>

#include "OwnSideFailure.h"
#include "TDM_BS2API.h"

FactorialSignal::FactorialSignal(std::string signal, const std::string& text, std::string detail)
    : std::runtime_error(text), signal_(std::move(signal)), detail_(std::move(detail)) {}

bool FactorialSignal::Is(const std::exception& e, std::string_view signal) {
  const auto* carried = dynamic_cast<const FactorialSignal*>(&e);
  return carried != nullptr && carried->signal() == signal;
}

std::string FactorialSignal::SignalOf(const std::exception& e) {
  const auto* carried = dynamic_cast<const FactorialSignal*>(&e);
  return carried == nullptr ? std::string() : carried->signal();
}

void FactorialSignal::RethrowWithPrefix(const std::string& prefix) {
  try {
    // Raises the current exception again so the handlers below can sort it by type; with none in
    // flight this would terminate the program.
    throw;
  } catch (const FactorialSignal& e) {
    throw FactorialSignal(e.signal(), prefix + e.what(), e.detail());
  } catch (const TBS2Error& e) {
    throw TBS2Error(prefix + e.what(), e.passing(), e.httpStatus());
  } catch (const std::exception& e) {
    // Returns only when the failure is not of this side.
    ThrowIfOwnSide(e, prefix + e.what());
    throw std::runtime_error(prefix + e.what());
  }
}
