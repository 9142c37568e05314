#include "TDM_apiFACTORIAL.h"

TDM_apiFACTORIAL* DM_apiFACTORIAL = nullptr;
