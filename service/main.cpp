// BS2_CLOCKVANE: the synchronisation service between BioStar 2 and Factorial HR.
#include <iostream>
#include <memory>

#include "TBS2_TemplateService_Service.h"
#include "TDM_BS2API.h"
#include "TDM_Comuns.h"
#include "TDM_apiFACTORIAL.h"
#include "TDM_apiOTHER.h"
#include "TDM_apiOrrinsetKeepAlive.h"
#include "TdmDDBB.h"
#include "service/ServiceHost.h"

// Builds the seven global modules one after another, publishes each through its global pointer as
// soon as it exists, and passes the service module to the run loop with the command line. The
// unique_ptrs own the modules and the globals only borrow them; leaving the try block destroys
// them in reverse order, TdmDDBB first.
int main(int argc, char** argv) {
  try {
    // The global modules, created in this order for the whole run.
    auto bs2api = std::make_unique<TDM_BS2API>();
    DM_BS2API = bs2api.get();
    auto comuns = std::make_unique<TDM_Comuns>();
    DM_Comuns = comuns.get();
    auto factorial = std::make_unique<TDM_apiFACTORIAL>();
    DM_apiFACTORIAL = factorial.get();
    auto other = std::make_unique<TDM_apiOTHER>();
    DM_apiOTHER = other.get();
    auto keepAlive = std::make_unique<TDM_apiOrrinsetKeepAlive>();
    DM_apiOrrinsetKeepAlive = keepAlive.get();
    auto service = std::make_unique<TBS2_TemplateService_Service>();
    BS2_TemplateService_Service = service.get();
    auto ddbb = std::make_unique<TdmDDBB>();
    dmDDBB = ddbb.get();

    return platform::service::RunService(*service, argc, argv);
  } catch (const std::exception& e) {
    // A failure while building a module or during the run ends here, as text on stderr and exit
    // code 1.
    std::cerr << "BS2_CLOCKVANE: " << e.what() << std::endl;
    return 1;
  }
}
