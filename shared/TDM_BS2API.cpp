#include "TDM_BS2API.h"

TDM_BS2API* DM_BS2API = nullptr;
