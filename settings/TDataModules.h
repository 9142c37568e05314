// The settings program's data modules, created for the whole run in the order the program needs
// them (common module, Factorial client, client of the further endpoints, vendor-cloud client)
// and published through their global instances while the object lives.
#pragma once

#include <memory>

class TDM_Comuns;
class TDM_apiFACTORIAL;
class TDM_apiOTHER;
class TDM_apiOrrinsetKeepAlive;

class TDataModules {
 public:
  TDataModules();
  ~TDataModules();  // clears the global instances it set
  TDataModules(const TDataModules&) = delete;
  TDataModules& operator=(const TDataModules&) = delete;

 private:
  std::unique_ptr<TDM_Comuns> comuns_;
  std::unique_ptr<TDM_apiFACTORIAL> factorial_;
  std::unique_ptr<TDM_apiOTHER> other_;
  std::unique_ptr<TDM_apiOrrinsetKeepAlive> keepAlive_;
};
