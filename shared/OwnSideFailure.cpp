/*
 * Tells failures of this side from others by their dynamic type, so a caller holding only a
 * std::exception can sort them or rethrow them with new text.
 */
#include "OwnSideFailure.h"

#include "registry/RegistryStore.h"

bool IsLocalStoreFailure(const std::exception& e) {
  return dynamic_cast<const LocalStoreError*>(&e) != nullptr ||
         dynamic_cast<const platform::registry::RegistryError*>(&e) != nullptr;
}

bool IsOwnSideFailure(const std::exception& e) {
  return dynamic_cast<const MissingSettingError*>(&e) != nullptr || IsLocalStoreFailure(e);
}

std::string RequiredSettingValue(const std::string& name, const std::string& value, int account) {
  if (value.empty()) throw MissingSettingError("The setting \"" + name + "\" is missing or empty", account);
  return value;
}

void ThrowIfOwnSide(const std::exception& e, const std::string& text) {
  if (const auto* missing = dynamic_cast<const MissingSettingError*>(&e)) throw MissingSettingError(text, missing->account());
  // A RegistryError leaves as a LocalStoreError, which IsLocalStoreFailure still recognises.
  if (IsLocalStoreFailure(e)) throw LocalStoreError(text);
}
