/*
 * Creates the modules one by one and publishes each pointer before the next is built, so a later
 * constructor can already reach the earlier modules.
 */
#include "TDataModules.h"

#include "TDM_Comuns.h"
#include "TDM_apiFACTORIAL.h"
#include "TDM_apiOTHER.h"
#include "TDM_apiOrrinsetKeepAlive.h"

TDataModules::TDataModules() {
  comuns_ = std::make_unique<TDM_Comuns>();
  DM_Comuns = comuns_.get();
  factorial_ = std::make_unique<TDM_apiFACTORIAL>();
  DM_apiFACTORIAL = factorial_.get();
  other_ = std::make_unique<TDM_apiOTHER>();
  DM_apiOTHER = other_.get();
  keepAlive_ = std::make_unique<TDM_apiOrrinsetKeepAlive>();
  DM_apiOrrinsetKeepAlive = keepAlive_.get();
}

TDataModules::~TDataModules() {
  // The members are destroyed after this body, when the globals are already null.
  DM_apiOrrinsetKeepAlive = nullptr;
  DM_apiOTHER = nullptr;
  DM_apiFACTORIAL = nullptr;
  DM_Comuns = nullptr;
}
