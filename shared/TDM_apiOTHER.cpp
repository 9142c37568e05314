#include "TDM_apiOTHER.h"

TDM_apiOTHER* DM_apiOTHER = nullptr;
